# The .C entry haptdpnZR called from R with outputs sized for its lines
# (.trio_inputs), and the numbers parsed from those lines: for the tests of
# the entry's text (trio_tdt() reads numbers from kv_trio_fit instead).  The
# benchmarks source this file too.

.trio_tdt_lines <- function(famid, pid, gtype, status, threshold = 0.1) {
  a <- .trio_inputs(famid, pid, gtype, status, threshold, hap_capacity = 40000)
  sz <- a$sizes
  blank <- function(k, w) rep(strrep(" ", w), k)
  r <- .C(C_haptdpnZR, a$famid, a$pid, gtype = a$gtype, a$status, a$n, a$threshold,
          likelihood = blank(1, sz$result_room), haplotypes = blank(sz$nhap, sz$hap_room),
          families = blank(sz$nfam_lines, sz$fam_room),
          transmissions = blank(sz$nhap + 1L, sz$trans_room),
          result = blank(1, sz$result_room))
  result <- r$result
  nhap <- as.integer(sub(".*nhap: *", "", result))
  haplotypes <- r$haplotypes[seq_len(nhap)]
  transmissions <- r$transmissions[seq_len(nhap + 1L)]
  families <- r$families[r$families != strrep(" ", sz$fam_room)]
  parts <- strsplit(sub(" nhap:.*", "", result), " ", fixed = TRUE)[[1]]
  list(likelihood = as.numeric(sub("Likelihood = ", "", r$likelihood, fixed = TRUE)),
       statistic = as.numeric(parts[1]),
       best = if (length(parts) > 1) parts[2] else "",
       nhap = nhap,
       haplotypes = haplotypes,
       families = families,
       transmissions = transmissions,
       result = result,
       haplotype_table = .parse_haplotype_lines(haplotypes),
       transmission_table = .parse_transmission_lines(transmissions[seq_len(nhap)]))
}

.parse_haplotype_lines <- function(lines) {
  if (!length(lines))
    return(data.frame(index = integer(), alleles = character(), code = integer(),
                      frequency = numeric()))
  f <- strsplit(lines, " >> ", fixed = TRUE)
  data.frame(index = as.integer(vapply(f, `[`, "", 1)),
             alleles = trimws(vapply(f, `[`, "", 2)),
             code = as.integer(vapply(f, `[`, "", 3)),
             frequency = as.numeric(vapply(f, `[`, "", 4)))
}

.parse_transmission_lines <- function(lines) {
  num <- function(key) as.numeric(sub(paste0(".*", key, ": *([^ ]+) .*"), "\\1", lines))
  data.frame(code = as.integer(sub("^ *([0-9]+) .*", "\\1", lines)),
             alleles = sub("^ *[0-9]+ ([12]*) >>.*", "\\1", lines),
             tr = num(" >> tr"), ntr = num("  ntr"), s1 = num("  s1"))
}
