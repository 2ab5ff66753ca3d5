# The plain reading of a trait scan's native chunk: each window one
# hap_em() estimate and one hap_assoc() model in R, with the arguments of
# the package's scan chunk (`s`, the scan's settings).
.hap_scan_chunk_plain <- function(code, win, ids, s) {
  sources <- NULL
  if (s$nperm > 0)
    sources <- korvessa:::.assoc_perm_sources(korvessa:::.scan_person_ids(s, nrow(code)), which(s$inputs$complete),
                                   s$nperm, s$perm_seed)
  rows <- lapply(ids, function(w) {
    t0 <- proc.time()[[3]]
    cols <- win[[w]]
    raw <- korvessa:::.hap_em_fit(code[, cols, drop = FALSE], s$min_freq, "counts", "full", s$n_starts,
                       s$tol, s$max_iter, seed = korvessa:::.window_seed(s$seed, w), threads = s$threads)
    # the genotypes as the user gave them: haploid codes back to calls
    clean <- code[, cols, drop = FALSE]
    clean[clean == 6L] <- 0L
    clean[clean == 4L] <- 1L
    clean[clean == 5L] <- 2L
    g <- structure(list(code = clean, snps = s$snps[cols],
                        alleles = s$alleles[cols, , drop = FALSE], ids = s$ids,
                        form = "counts"), class = "korvessa_genotypes")
    fit <- korvessa:::.hap_em_result(raw, g, s$min_freq, "counts", "full", NULL)
    counts <- korvessa:::.x_dose_counts(fit$per_person, s$haploid, "additive", s$x_dose)
    model <- tryCatch(suppressMessages(korvessa:::.assoc_model(fit, list(counts = counts),
                                                    s$inputs, s$family, s$min_freq,
                                                    "additive")),
                      korvessa_no_haplotype_terms = function(e) e)
    reason <- NA_character_
    perm <- rep(NA_real_, s$nperm)
    if (inherits(model, "condition")) {
      reason <- model$reason
      global <- list(statistic = NA_real_, df = NA_integer_, p.value = NA_real_)
    } else {
      global <- model$global
      if (s$nperm > 0) perm <- korvessa:::.assoc_perm_stats(model, s$nperm, s$perm_seed, progress = FALSE,
                                                 sources = sources, threads = s$threads)
    }
    list(row = data.frame(n_haplotypes = nrow(fit$haplotypes), loglik = fit$loglik,
                          statistic = global$statistic, df = as.integer(global$df),
                          p.value = global$p.value, reason = reason,
                          iterations = as.integer(sum(fit$starts$iterations)),
                          seconds = proc.time()[[3]] - t0, stringsAsFactors = FALSE),
         perm = perm)
  })
  out <- do.call(rbind, lapply(rows, `[[`, "row"))
  if (s$nperm > 0) attr(out, "perm") <- matrix(unlist(lapply(rows, `[[`, "perm")), s$nperm)
  out
}

