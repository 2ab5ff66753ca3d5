# What the benchmarks against Haplin share: finding Haplin (a peer for
# comparison only, loaded from bench/.lib-peers or R's own libraries; install
# it with
#   Rscript -e 'install.packages("Haplin", lib = "bench/.lib-peers")'
# ) and writing a simulated data set as the PED text haplin() reads.
suppressMessages(library(korvessa))
peer_libs <- c(file.path("bench", ".lib-peers"), ".bench-lib", .libPaths())
peer_lib <- peer_libs[vapply(peer_libs, function(l)
  dir.exists(file.path(l, "Haplin")), TRUE)][1]
have_haplin <- !is.na(peer_lib) && requireNamespace("Haplin", lib.loc = peer_lib, quietly = TRUE)
if (!have_haplin)
  message("Haplin is not installed in bench/.lib-peers: the peer comparison is skipped")

# PED text of a simulated data set (allele-2 counts in sim$geno; on the X,
# males as homozygotes, which is how haplin() reads them).
write_ped <- function(sim, path) {
  g <- sim$geno
  a1 <- ifelse(is.na(g), 0L, ifelse(g == 2, 2L, 1L))
  a2 <- ifelse(is.na(g), 0L, ifelse(g >= 1, 2L, 1L))
  al <- matrix(0L, nrow(g), 2L * ncol(g))
  al[, c(TRUE, FALSE)] <- a1
  al[, c(FALSE, TRUE)] <- a2
  p <- sim$ped
  utils::write.table(cbind(p$fid, p$iid, p$father, p$mother, p$sex, p$affected, al), path,
                     quote = FALSE, row.names = FALSE, col.names = FALSE)
}

# haplin() on `sim` in a child R under an 8 GB address-space limit (its
# handling of missing parents at many SNPs can take all the memory there
# is), so that a failure is reported instead of ending the benchmark.
# `fits` is a named list of fits, each a list of haplin()'s arguments
# besides the data; `use.missing = TRUE`, `threshold = 0.01` and quiet
# output are added where a fit does not set them.  The PED file is read and
# preprocessed once (timed as read_s); each fit is timed alone.  Returns
# NULL when the child R died, else list(read_s, fits), a fit being
# list(seconds, tab (its haptable, haplotype rows), haplos, ref) or, when
# haplin() raised, the error's message.
run_haplin <- function(sim, fits) {
  dir <- tempfile("haplin")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- file.path(dir, "triads.ped")
  write_ped(sim, f)
  out <- file.path(dir, "result.rds")
  script <- file.path(dir, "run.R")
  defaults <- list(use.missing = TRUE, threshold = 0.01, verbose = FALSE, printout = FALSE)
  call_text <- vapply(fits, function(a) {
    a <- c(a, defaults[setdiff(names(defaults), names(a))])
    paste0("quote(Haplin::haplin(dp, ",
           paste(names(a), vapply(a, deparse1, ""), sep = " = ", collapse = ", "), "))")
  }, "")
  writeLines(c(
    sprintf('.libPaths(c("%s", .libPaths()))', normalizePath(peer_lib)),
    sprintf('f <- "%s"; dir <- "%s"', f, dir),
    sprintf('calls <- list(%s)', paste(sprintf('"%s" = %s', names(fits), call_text),
                                       collapse = ",\n  ")),
    't_read <- proc.time()[["elapsed"]]',
    'quiet <- function(expr) suppressWarnings(suppressMessages(utils::capture.output(x <- expr)))',
    'quiet(d <- Haplin::genDataRead(f, format = "ped", na.strings = "0", dir.out = dir, overwrite = TRUE))',
    'quiet(dp <- Haplin::genDataPreprocess(d, design = "triad", dir.out = dir, overwrite = TRUE))',
    'read_s <- proc.time()[["elapsed"]] - t_read',
    'res <- lapply(calls, function(cl) tryCatch({',
    '  t0 <- proc.time()[["elapsed"]]',
    '  quiet(h <- eval(cl))',
    '  secs <- proc.time()[["elapsed"]] - t0',
    '  tab <- Haplin::haptable(h)',
    '  tab <- tab[!is.na(tab$haplos), , drop = FALSE]',
    '  list(seconds = secs, tab = tab, haplos = as.character(tab$haplos),',
    '       ref = as.character(tab$haplos[trimws(tab$reference) == "ref"]))',
    '}, error = function(e) conditionMessage(e)))',
    sprintf('saveRDS(list(read_s = read_s, fits = res), "%s")', out)),
    script)
  system2("bash", c("-c", shQuote(sprintf("ulimit -v 8000000; '%s' --vanilla '%s'",
                                          file.path(R.home("bin"), "Rscript"), script))),
          stdout = FALSE, stderr = FALSE)
  if (!file.exists(out)) return(NULL)
  readRDS(out)
}
