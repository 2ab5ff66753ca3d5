# hap_assoc()'s permutations: their keys and sources, the native and the
# plain runs of the permuted statistics, and the deviances they refit.

# The uniform keys of permutation b: n draws from the stream of (seed, b),
# made without touching R's own random number state.
.perm_keys <- function(seed, b, n) {
  old <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv(), inherits = FALSE) else NULL
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", old, envir = globalenv()))
  mixed <- (as.double(seed) + as.double(b) * 2654435761) %% 2147483647
  set.seed(as.integer(mixed), kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  stats::runif(n)
}

# Permutation b of the people `among` (row numbers), keyed by identifier:
# every person of the data draws a key by the rank of their identifier
# (in C-locale order), and the k-th of `among` in identifier order takes
# the (trait, covariates) row of the k-th in key order. The permutation so
# depends on the identifiers alone, not on the order of the rows, and is
# the same in every window of a scan; a person left out of one window
# keeps the others' keys. Returns, for each position of `among`, the
# position in `among` whose row that person takes.
.perm_source <- function(seed, b, ids, among) {
  n <- length(ids)
  keys <- numeric(n)
  keys[order(ids, method = "radix")] <- .perm_keys(seed, b, n)
  by_id <- order(ids[among], method = "radix")
  by_key <- order(keys[among])
  src <- integer(length(among))
  src[by_id] <- by_key
  src
}

# The global statistic under permutations 1..nperm: the trait and the
# covariates of the people with both complete move together against the
# haplotype codings of the people in the fit. The permutations run on
# `threads` C++ threads; the progress bar ticks on R's thread. `sources`,
# when given, is the integer matrix of the permutations' source rows
# (.assoc_perm_sources), shared by the windows of a scan.
.assoc_perm_stats <- function(model, nperm, seed, progress = interactive() && nperm >= 1000,
                              sources = NULL, threads = 1L, first = 1L, cl = NULL) {
  if (nperm < 1L) return(numeric())
  backend <- .parallel_backend(cl)
  if (backend$own) on.exit(parallel::stopCluster(backend$cl), add = TRUE)
  bar <- NULL
  tick <- NULL
  if (progress) {
    bar <- utils::txtProgressBar(min = 0, max = nperm, style = 3)
    on.exit(close(bar), add = TRUE)
    tick <- function(done) utils::setTxtProgressBar(bar, done)
  }
  pm <- .assoc_perm_model(model)
  keys <- if (is.null(sources)) .assoc_perm_keys(model$perm) else sources
  if (backend$kind == "here")
    return(.assoc_perm_slice(pm, keys, seed, first, nperm, threads, tick))
  # slices of consecutive permutations, a few per worker, in batches that
  # give the progress bar its steps
  width <- .parallel_width(backend)
  slice_ct <- min(nperm, 4L * width)
  cut <- split(seq_len(nperm), ceiling(seq_len(nperm) * slice_ct / nperm))
  out <- vector("list", length(cut))
  done <- 0
  for (batch in split(seq_along(cut), ceiling(seq_along(cut) / width))) {
    out[batch] <- .parallel_lapply(backend, cut[batch], .assoc_perm_worker, pm = pm, keys = keys,
                                   seed = seed, first = first, threads = threads)
    done <- done + sum(lengths(cut[batch]))
    if (!is.null(tick)) tick(done)
  }
  unlist(out, use.names = FALSE)
}

# On a worker: the permutations numbered first - 1 + b (b consecutive).
.assoc_perm_worker <- function(b, pm, keys, seed, first, threads) {
  if (!is.list(keys)) keys <- keys[, b, drop = FALSE]
  get(".assoc_perm_slice", envir = asNamespace("korvessa"))(pm, keys, seed, first + b[1] - 1L,
                                                            length(b), threads, NULL)
}

# Permutations first .. first + count - 1 in this process, on `threads`.
.assoc_perm_slice <- function(pm, keys, seed, first, count, threads, tick) {
  .Call(C_kv_assoc_perm, pm, keys, as.double(seed), as.double(first), as.double(count),
        as.integer(threads), tick)
}

# What the native permutations need of a model, as plain vectors.
.assoc_perm_model <- function(model) {
  p <- model$perm
  fixed_null <- length(p$rows) == length(p$complete)
  dbl <- function(m) {
    m <- as.matrix(m)
    storage.mode(m) <- "double"
    m
  }
  list(Xc = dbl(p$Xc), H = dbl(p$H), D = if (is.null(p$D)) NULL else dbl(p$D),
       y = as.double(p$y), offset = if (is.null(p$offset)) NULL else as.double(p$offset),
       pos = match(p$rows, p$complete),
       eta0 = if (fixed_null) as.double(model$null_fit$linear.predictors) else NULL,
       dev0 = as.double(p$dev0),
       family = switch(p$family, gaussian = 0L, binomial = 1L, poisson = 2L))
}

# The keying of .perm_source() for the native routine: the draw of each
# complete person (by the rank of their identifier) and the complete people
# in identifier order.
.assoc_perm_keys <- function(p) {
  n <- length(p$ids)
  rank <- integer(n)
  rank[order(p$ids, method = "radix")] <- seq_len(n)
  list(key_index = rank[p$complete], by_id = order(p$ids[p$complete], method = "radix"),
       key_ct = n)
}

# The source rows of permutations first .. first + nperm - 1 (columns), as
# .perm_source() gives them.
.assoc_perm_sources <- function(ids, complete, nperm, seed, first = 1L) {
  keys <- .assoc_perm_keys(list(ids = ids, complete = complete))
  .Call(C_kv_assoc_perm_sources, keys, as.double(seed), as.double(first), as.double(nperm))
}

# The same statistics read plainly in R, one permutation after another:
# what the native routine is checked against.
.assoc_perm_stats_plain <- function(model, nperm, seed, progress = FALSE, sources = NULL) {
  p <- model$perm
  pos <- match(p$rows, p$complete)  # people of the fit among the complete ones
  fixed_null <- length(p$rows) == length(p$complete)
  # with the same people in the fit, the null fit of permutation b is the
  # observed null fit permuted: the alternative starts from it
  eta0 <- if (fixed_null) model$null_fit$linear.predictors else NULL
  bar <- NULL
  if (progress) {
    bar <- utils::txtProgressBar(min = 0, max = nperm, style = 3)
    on.exit(close(bar))
  }
  out <- numeric(nperm)
  nk <- length(p$rows)
  for (b in seq_len(nperm)) {
    src <- (if (is.null(sources)) .perm_source(seed, b, p$ids, p$complete) else
      sources[[b]])[pos]
    Xb <- p$Xc[src, , drop = FALSE]
    X1 <- cbind(Xb, p$H)
    if (!is.null(p$D))
      X1 <- cbind(X1, do.call(cbind, lapply(seq_len(ncol(p$D)),
                                            function(k) p$H * p$D[src, k])))
    yb <- p$y[src]
    ob <- p$offset[src]
    dev1 <- .deviance_of(X1, yb, p, if (is.null(eta0)) NULL else eta0[src], ob)
    dev0 <- if (fixed_null) p$dev0 else .deviance_of(Xb, yb, p, offset = ob)
    out[b] <- .lr_statistic(dev0, dev1, nk, p$family)
    if (!is.null(bar) && b %% 100 == 0) utils::setTxtProgressBar(bar, b)
  }
  out
}

# The deviance of a fit of y on the design X: least squares for a
# quantitative trait, glm's IRLS otherwise.
.deviance_of <- function(X, y, p, eta_start = NULL, offset = NULL) {
  if (p$family == "gaussian")
    return(sum(stats::.lm.fit(X, if (is.null(offset)) y else y - offset)$residuals^2))
  .irls_deviance(X, y, p$family, eta_start = eta_start, offset = offset)
}

# The deviance of a logistic (0/1 trait) or log-linear fit, by the
# iteratively reweighted least squares of glm.fit() (its start, its
# convergence rule and its iteration limit) without its checks and
# bookkeeping, which cost most of a small fit. Each step takes the fitted
# values of the weighted least squares, defined also when the design is
# rank-deficient. `eta_start` starts from given linear predictors (the
# permutations start from the covariates-only fit, a few steps from the
# end).
.irls_deviance <- function(X, y, family, tol = 1e-8, max_iter = 25L, eta_start = NULL,
                           offset = NULL) {
  if (is.null(offset)) offset <- 0
  logistic <- family == "binomial"
  if (is.null(eta_start)) {
    mu <- if (logistic) (y + 0.5) / 2 else y + 0.1
    eta <- if (logistic) stats::qlogis(mu) else log(mu)
  } else {
    eta <- eta_start
  }
  sign <- 2 * (y > 0) - 1                       # logistic: log P(y) = log plogis(sign * eta)
  ylogy <- if (logistic) 0 else ifelse(y > 0, y * log(pmax(y, 1)), 0)
  dev_of <- function(eta) {
    if (logistic) return(-2 * sum(stats::plogis(sign * eta, log.p = TRUE)))
    2 * sum(ylogy - y * eta - (y - exp(eta)))
  }
  dev <- dev_of(eta)
  for (it in seq_len(max_iter)) {
    if (logistic) {
      mu <- stats::plogis(eta)
      w <- pmax(mu * (1 - mu), 1e-300)
    } else {
      mu <- exp(eta)
      w <- pmax(mu, 1e-300)
    }
    z <- eta + (y - mu) / w
    sw <- sqrt(w)
    # eta = offset + X b: the least squares fit z - offset
    fit <- stats::.lm.fit(X * sw, (z - offset) * sw)
    eta <- z - fit$residuals / sw
    dev_new <- dev_of(eta)
    done <- abs(dev_new - dev) / (abs(dev_new) + 0.1) < tol
    dev <- dev_new
    if (done) break
  }
  dev
}
