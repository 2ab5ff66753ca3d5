\name{hap_em_unrelated}
\alias{hap_em_unrelated}
\title{Haplotype frequencies of unrelated people from unphased genotypes}
\description{
Lists the haplotype pairs that explain each distinct genotype, estimates
haplotype frequencies by expectation-maximisation, and reports the
haplotypes whose frequency reaches \code{lim}, each person's most probable
haplotype pairs, the log-likelihood and, in modes 1 and 0, per-person
probabilities.
}
\usage{
hap_em_unrelated(gtype, lim = 0.01, mode = 2)
}
\arguments{
  \item{gtype}{character vector, one genotype string per person, one
    character per SNP: \code{"0"} missing, \code{"1"} and \code{"2"}
    homozygous, \code{"3"} heterozygous; at most 16 SNPs.  Every string takes
    the length of the first; longer ones are cut.}
  \item{lim}{a haplotype is reported when its estimated frequency is at
    least \code{lim}.}
  \item{mode}{1: per person the probability of each pair of reported
    haplotypes; 0: per person the expected number of copies of each
    reported haplotype; any other value: neither.  Modes 0 and 1 allow at
    most 1500 reported haplotypes.}
}
\value{
A list with \code{haplotypes} (data frame of allele strings and
frequencies, in order of first appearance), \code{bestpairs} (one line per
person), \code{probs} (numeric matrix with one row per person, or
\code{NULL} in other modes) and \code{loglik}.
}
\examples{
fit <- hap_em_unrelated(c("33", "11", "13"), lim = 0.05, mode = 0)
fit$haplotypes
fit$probs
}
