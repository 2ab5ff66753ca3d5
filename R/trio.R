# Trio transmission tests: the checked arguments and output sizes of the .C
# entries haptdpnZR and haptdpn, the wrapper of haptdpn, the simulation of
# trio samples used by the example data and the benchmark, and the demo step.

# Room (characters) and element counts that the .C entries need for rows of
# the given identifiers and genotype strings; see README, "Trio transmission
# test".  The engines count bytes (a multi-byte character is several SNPs to
# them), so lengths here are in bytes too.
.trio_output_sizes <- function(famid, pid, gtype, threshold, hap_capacity = 40000) {
  L <- nchar(gtype[1], type = "bytes")
  idw <- max(8L, nchar(famid, type = "bytes"), nchar(pid, type = "bytes"))
  nhap <- min(hap_capacity, 2^L)
  if (is.finite(threshold) && threshold > 0) nhap <- min(nhap, floor(1 / threshold) + 1)
  list(nhap = as.integer(nhap),
       nfam_lines = length(famid),
       hap_room = L + 40L,
       fam_room = 2L * idw + 5L * L + 40L,
       trans_room = L + 120L,
       result_room = L + 40L)
}

.trio_check_rows <- function(famid, pid, gtype, status) {
  n <- length(gtype)
  if (n < 1) .stop_input("no rows")
  if (length(famid) != n || length(pid) != n || length(status) != n)
    .stop_input("famid, pid, gtype and status must have one element per row")
  if (anyNA(gtype) || anyNA(famid) || anyNA(pid)) .stop_input("identifiers and genotypes must not be NA")
  invisible(n)
}

.trio_check_threshold <- function(threshold) {
  if (!is.numeric(threshold) || length(threshold) != 1L)
    .stop_input("threshold must be a single number")
  as.double(threshold)
}

# The arguments of either trio entry, coerced and checked, with the sizes of
# the output vectors for a haplotype table of `hap_capacity` entries.
.trio_inputs <- function(famid, pid, gtype, status, threshold, hap_capacity) {
  famid <- as.character(famid)
  pid <- as.character(pid)
  gtype <- as.character(gtype)
  status <- as.integer(status)
  n <- .trio_check_rows(famid, pid, gtype, status)
  threshold <- .trio_check_threshold(threshold)
  list(famid = famid, pid = pid, gtype = gtype, status = status, n = n,
       threshold = as.double(threshold),
       sizes = .trio_output_sizes(famid, pid, gtype, threshold, hap_capacity = hap_capacity))
}

# The .C entry haptdpn: the statistic and best haplotype of its result line.
.trio_haptdpn_lines <- function(famid, pid, gtype, status, threshold = 0.1) {
  a <- .trio_inputs(famid, pid, gtype, status, threshold, hap_capacity = 10000)
  r <- .C(C_haptdpn, a$famid, a$pid, a$gtype, a$status, a$n, a$threshold,
          result = strrep(" ", a$sizes$result_room))
  parts <- strsplit(r$result, " ", fixed = TRUE)[[1]]
  list(statistic = as.numeric(parts[1]),
       best = if (length(parts) > 1) parts[2] else "",
       result = r$result)
}

# Trios simulated like real samples: a founder pool of `pool` haplotypes with
# unequal frequencies; each parent draws two haplotypes from it, each child
# one haplotype from each parent; every call is missing with probability
# `missing`.  Returns a data frame of famid, pid, gtype, status (children 1).
.simulate_trios <- function(n_fam, n_snp, children = 1L, missing = 0.01, pool = 12L,
                            seed = 1L) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()) else NULL
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  founders <- matrix(stats::rbinom(pool * n_snp, 1, 0.5), pool, n_snp)
  freq <- stats::rgamma(pool, 1)
  freq <- freq / sum(freq)
  kids <- rep_len(children, n_fam)
  rows <- sum(2L + kids)
  famid <- character(rows)
  pid <- character(rows)
  status <- integer(rows)
  hap1 <- matrix(0L, rows, n_snp)
  hap2 <- matrix(0L, rows, n_snp)
  r <- 0L
  for (f in seq_len(n_fam)) {
    par <- matrix(sample.int(pool, 4, replace = TRUE, prob = freq), 2, 2, byrow = TRUE)
    for (m in 1:2) {
      r <- r + 1L
      famid[r] <- as.character(f)
      pid[r] <- as.character(m)
      hap1[r, ] <- founders[par[m, 1], ]
      hap2[r, ] <- founders[par[m, 2], ]
    }
    for (c in seq_len(kids[f])) {
      r <- r + 1L
      famid[r] <- as.character(f)
      pid[r] <- as.character(2L + c)
      status[r] <- 1L
      hap1[r, ] <- founders[par[1, sample.int(2, 1)], ]
      hap2[r, ] <- founders[par[2, sample.int(2, 1)], ]
    }
  }
  g <- ifelse(hap1 == hap2, ifelse(hap1 == 0L, "1", "2"), "3")
  g[matrix(stats::runif(length(g)) < missing, nrow(g))] <- "0"
  data.frame(famid = famid, pid = pid, gtype = apply(g, 1, paste, collapse = ""),
             status = status, stringsAsFactors = FALSE)
}

.demo_trio <- function() {
  ped_path <- system.file("extdata", "trios.ped", package = "korvessa")
  map_path <- system.file("extdata", "trios.map", package = "korvessa")
  cat(sprintf("\nTrios: trio_tdt() on %s with 1000 permutations\n", basename(ped_path)))
  ped <- read_ped(ped_path, map_path)
  res <- trio_tdt(ped, min_freq = 0.05, nperm = 1000, progress = FALSE)
  print(res)
  invisible(res)
}
