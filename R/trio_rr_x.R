# trio_rr() on the X chromosome: the states of X-linked triads and the fit
# of the X-linked model.
#
# A father has one X and passes it to his daughters; a son receives one of
# his mother's two haplotypes and nothing from his father.  A state is
# written as in the autosomal model, (mt, mu, ft, fu): the mother's
# transmitted and kept haplotypes, the father's haplotype in `ft` (for a
# daughter the one she received, for a son the father's own, which the son
# does not carry), and `fu` always -1 (a father has no second X).  The
# probability of a daughter's configuration is
#
#     p[mt] p[mu] p[ft] * Rc[mt, ft] * Rm[mt, mu] / Z_daughter,
#
# the autosomal form with a father's kept haplotype summed out; a son's is
#
#     p[mt] p[mu] p[ft] * Rs[mt] * Rm[mt, mu] / Z_son,
#     Z_son = sum_a,b P[a] P[b] Rs[a] Rm[a, b],
#
# where Rs is the son's relative risk of his one haplotype: the one-copy
# risk of a daughter (comb.sex = "single") or the two-copy one ("double").
# Written as a child's risk that does not depend on the paternal category,
# Rs[a] = Rc_son[a, b] for every b, a son's likelihood is the autosomal
# likelihood with Rc_son in place of Rc, and Z_son is its normalising
# constant; so the autosomal likelihood evaluates both sexes, one pass per
# sex with the same frequencies (the fit is xlinked.cpp's).  Without
# effects both sexes have the autosomal form, and the autosomal EM gives the
# null fit.

# comb.sex: how sons and daughters are combined, as haplin() names it.
.rr_comb_sex <- function(comb.sex) {
  .match_arg(comb.sex, c("double", "single", "females", "males"), "comb.sex")
}

# The X-linked reading of the cases of .rr_prepare(): the cleaned codes
# (heterozygous calls of males set missing), every case's sex, and the
# counts of heterozygous male calls.  NULL for an autosomal region.
.rr_x_setup <- function(p, g, cases, fi, mi, chrx) {
  fathers <- unique(fi[cases][!is.na(fi[cases])])
  mothers <- unique(mi[cases][!is.na(mi[cases])])
  fam <- list(rows = c(cases, fathers, mothers),
              role = rep(c("child", "father", "mother"),
                         c(length(cases), length(fathers), length(mothers))))
  x <- .trio_x(p, g, fam, chrx)
  if (!x$x_linked) return(NULL)
  list(code = x$code, son = x$sex[cases] == 1L, sex = x$sex,
       heterozygous_males = x$heterozygous_males)
}

# The states of X-linked families, in the form of kv_trio_rr_states():
# `child`, `mother`, `father` code matrices (one row per family), which
# parents are present, and which children are sons.  Daughters are listed
# as autosomal children of an absent father and then kept where the paternal
# haplotype is the father's; sons as children of an absent father whose
# two haplotypes are the same (his one X), with the father's own haplotypes
# added as `ft`.  A son's father with missing calls takes the haplotypes of
# the listing that agree with his calls; one whose calls agree with none of
# them, or a son's absent father, takes every listed haplotype (their
# frequencies sum to 1, so he adds nothing but keeps one form of state).
# One native pass (trio_rr/x_states.cpp) lists them.
.rr_x_list_states <- function(child, mother, father, mother_ok, father_ok, son) {
  r <- .Call(C_kv_trio_rr_x_states, child, mother, father, mother_ok, father_ok, son)
  if (is.null(r))
    .stop_input(paste("the sons whose fathers are missing or have missing calls would",
                      "take more than 2^26 phase configurations: leave out SNPs with",
                      "many missing calls"))
  r
}

# The son's log relative risk of each category as a K x theta map, from the
# design of the daughters' risks: the one-copy term of the category
# ("single" and "males"; with parent of origin the maternal one, the son's
# only haplotype being his mother's), or the two-copy cell lc[a, a]
# ("double").
.rr_x_son_map <- function(des, K, comb_sex) {
  n_theta <- ncol(des$Xc) + ncol(des$Xm)
  A <- matrix(0, K, n_theta)
  if (comb_sex == "double") {
    if (ncol(des$Xc)) A[, seq_len(ncol(des$Xc))] <- des$Xc[(seq_len(K) - 1L) * K + seq_len(K), ]
    return(A)
  }
  k <- which(des$terms$side == "c" &
               des$terms$effect %in% c("child_single", "child_maternal_origin"))
  A[cbind(des$terms$category[k], k)] <- 1
  A
}

# The states of a block split by sex, as kv_trio_rr_x_fit() reads them;
# a sex without families has an empty state list.
.rr_x_split <- function(st) {
  by_sex <- lapply(c(FALSE, TRUE), function(s) {
    k <- which(st$son == s & diff(st$fam_start) > 0L)
    out <- .rr_subset_states(st, k)
    out$son <- NULL
    out
  })
  names(by_sex) <- c("daughters", "sons")
  by_sex
}

# One maximum-likelihood fit of the X-linked model, with the arguments and
# the result of .rr_fit(): one native call (xlinked.cpp) runs quasi-Newton
# steps with the analytic gradient over the log frequencies of each block
# and the effects, and with `hessian` Newton steps whose Hessian (by
# differences of the gradient) gives the covariance.
.rr_x_fit <- function(blocks, p_start, cats, model, control, child = TRUE,
                      maternal = model$maternal, mult = model$response == "mult",
                      start_theta = NULL, hessian = FALSE) {
  K <- cats$K
  des <- .rr_design(K, model$ref$base, child, maternal, model$poo, mult)
  terms <- des$terms
  terms$name <- if (nrow(terms)) paste(terms$effect, cats$labels[terms$category], sep = ":") else
    character()
  theta0 <- .rr_start_theta(terms, start_theta, cats$labels)
  As <- .rr_x_son_map(des, K, model$comb_sex)
  r <- .Call(C_kv_trio_rr_x_fit, lapply(blocks, .rr_x_split), cats$hap_cat, p_start,
                      des$Xc, des$Xm, As, as.double(theta0),
                      c(control$tol, control$max_iter, control$threads, as.double(hessian)))
  list(loglik = r$loglik, theta = stats::setNames(r$theta, terms$name), p = r$p,
       vcov = if (hessian && length(theta0)) r$vcov, terms = terms, converged = r$converged,
       mult = mult, child = child, maternal = maternal, evaluations = r$evaluations)
}

# The X-linked part of a trio_rr() result: the sexes of the cases used and
# of their genotyped parents.
.rr_x_summary <- function(x, fam, comb_sex) {
  if (is.null(x)) return(list(x_linked = FALSE))
  u <- fam$used
  sons <- sum(u & x$son)
  daughters <- sum(u & !x$son)
  fathers <- sum(u & fam$father_genotyped)
  mothers <- sum(u & fam$mother_genotyped)
  list(x_linked = TRUE, comb.sex = comb_sex, sons = sons, daughters = daughters,
       males = sons + fathers, females = daughters + mothers,
       heterozygous_males = x$heterozygous_males)
}

.rr_x_print <- function(x) {
  how <- switch(x$comb.sex,
                double = "a son's one haplotype has a daughter's two-copy risk",
                single = "a son's one haplotype has a daughter's one-copy risk",
                females = "daughters only", males = "sons only")
  cat(sprintf("X-linked (comb.sex = \"%s\": %s): %s and %s used (%s, %s)\n", x$comb.sex, how,
              .plural(x$males, "male"), .plural(x$females, "female"),
              .plural(x$sons, "son"), .plural(x$daughters, "daughter")))
}

.rr_x_print_summary <- function(x) {
  h <- x$heterozygous_males
  n <- if (is.null(h)) 0L else sum(h$calls)
  cat(sprintf(paste("Heterozygous calls of fathers and sons (set missing as genotyping",
                    "errors): %d, of %d fathers and %d sons\n"), n,
              if (n) sum(h$role == "father") else 0L, if (n) sum(h$role == "son") else 0L))
}

# Simulated X-linked case-parent triads (for the benchmark and the tests):
# founder haplotypes drawn with `freq`, fathers with one, mothers with two; a
# daughter receives her father's and one of her mother's, a son one of his
# mother's.  A case daughter carrying the first founder once has relative
# risk rr, twice rr2; a case son carrying it rr_son; a mother carrying it
# multiplies the risk by rr_maternal per copy.  Males are written as
# homozygotes (allele-2 counts 0 or 2, as PLINK writes them).
.simulate_x_triads <- function(n_fam, founders, freq, rr = 1, rr2 = rr^2, rr_son = rr2,
                               rr_maternal = 1, p_son = 0.5, missing_parent = 0,
                               missing_call = 0) {
  H <- nrow(founders)
  top <- max(rr, rr2, rr_son, 1) * max(rr_maternal^2, 1)
  out <- matrix(0L, 0, 4)
  while (nrow(out) < n_fam) {
    m <- 4L * (n_fam - nrow(out)) + 50L
    # columns: mother's transmitted, mother's kept, father's, son (0/1)
    h <- matrix(sample.int(H, 3 * m, replace = TRUE, prob = freq), m, 3)
    son <- stats::runif(m) < p_son
    a <- h[, 1] == 1L
    b <- h[, 3] == 1L
    risk <- ifelse(son, ifelse(a, rr_son, 1), ifelse(a & b, rr2, ifelse(a | b, rr, 1))) *
      rr_maternal^(a + (h[, 2] == 1L))
    out <- rbind(out, cbind(h, son)[stats::runif(m) < risk / top, , drop = FALSE])
  }
  out <- out[seq_len(n_fam), , drop = FALSE]
  son <- out[, 4] == 1L
  hap <- function(k) founders[out[, k], , drop = FALSE]
  geno <- matrix(NA_real_, 3 * n_fam, ncol(founders))
  idx <- function(k) 3L * (seq_len(n_fam) - 1L) + k
  geno[idx(1), ] <- 2 * hap(3)
  geno[idx(2), ] <- hap(1) + hap(2)
  geno[idx(3), ] <- hap(1) * ifelse(son, 2, 1) + hap(3) * !son
  drop <- stats::runif(n_fam) < missing_parent
  which_parent <- sample.int(2, n_fam, replace = TRUE)
  geno[idx(1)[drop & which_parent == 1L], ] <- NA
  geno[idx(2)[drop & which_parent == 2L], ] <- NA
  if (missing_call > 0) geno[matrix(stats::runif(length(geno)) < missing_call, nrow(geno))] <- NA
  colnames(geno) <- paste0("snp", seq_len(ncol(founders)))
  ped <- data.frame(fid = rep(sprintf("f%d", seq_len(n_fam)), each = 3),
                    iid = rep(c("fa", "mo", "ch"), n_fam),
                    father = rep(c("0", "0", "fa"), n_fam), mother = rep(c("0", "0", "mo"), n_fam),
                    sex = as.vector(rbind(1L, 2L, ifelse(son, 1L, 2L))),
                    affected = rep(c(1L, 1L, 2L), n_fam), stringsAsFactors = FALSE)
  risk_hap <- paste(ifelse(founders[1, ] == 1L, "2", "1"), collapse = "")
  list(ped = ped, geno = geno, risk_haplotype = risk_hap, founders = founders, freq = freq,
       son = son)
}

# The X-linked model and the reduced models of its tests, fitted in one
# native call on states checked once: the reduced models start from the
# full fit's frequencies and effects.  Sons alone (comb.sex = "males") have
# one effect per haplotype, so no free model to compare.
.rr_x_fit_models <- function(st, null_fit, cats, model, control) {
  K <- cats$K
  mult <- model$response == "mult"
  design <- function(child, maternal, mult) {
    des <- .rr_design(K, model$ref$base, child, maternal, model$poo, mult)
    des$terms <- .rr_named_terms(des, cats)
    des
  }
  full_des <- design(TRUE, model$maternal, mult)
  full_terms <- full_des$terms
  n_child <- sum(full_terms$side == "c")
  n_mat <- sum(full_terms$side == "m")
  # the reduced models: design and the flags of .rr_fit's value
  reduced <- list()
  if (n_child && model$maternal)
    reduced$child <- list(des = design(FALSE, model$maternal, mult), mult = mult,
                          child = FALSE, maternal = model$maternal)
  if (model$maternal && n_mat)
    reduced$maternal <- list(des = design(TRUE, FALSE, mult), mult = mult, child = TRUE,
                             maternal = FALSE)
  if (!identical(model$comb_sex, "males"))
    reduced$mult_vs_free <- list(des = design(TRUE, model$maternal, !mult), mult = !mult,
                                 child = TRUE, maternal = model$maternal)
  model_design <- function(des, hessian, start_map = NULL) {
    list(xc = des$Xc, xm = des$Xm, xs = .rr_x_son_map(des, K, model$comb_sex),
         start_map = start_map, hessian = hessian)
  }
  model_designs <- c(list(model_design(full_des, 1)), lapply(reduced, function(m) {
    model_design(m$des, 0, .rr_start_map(m$des$terms, full_terms$name, cats$labels))
  }))
  names(model_designs) <- NULL
  r <- .Call(C_kv_trio_rr_x_fit_models, .rr_x_split(st), cats$hap_cat, null_fit$p,
             as.double(.rr_start_theta(full_terms, NULL, cats$labels)), model_designs,
             c(control$tol, control$max_iter, control$threads))
  full <- .rr_fit_value(r[[1]], full_des, full_terms, TRUE, mult, TRUE, model$maternal)
  fits <- lapply(seq_along(reduced), function(i) {
    m <- reduced[[i]]
    .rr_fit_value(r[[i + 1L]], m$des, m$des$terms, FALSE, m$mult, m$child, m$maternal)
  })
  names(fits) <- names(reduced)
  .rr_test_table(full, fits, null_fit, model, n_child, n_mat)
}
