# Scan printing and plots, and the label placement the plots share.

# Which of the labels at (x, y) to draw so that no two overlap: labels are
# taken in the order of `priority` (first the most important) and one is
# dropped when its box, placed by `pos` as graphics::text() places it,
# meets a box already kept. Works in the user coordinates of the open plot
# (log axes included).
.labels_to_keep <- function(x, y, labels, pos = 4, cex = 0.7, priority = seq_along(x)) {
  usr <- graphics::par("usr")
  lx <- if (graphics::par("xlog")) log10(x) else x
  ly <- if (graphics::par("ylog")) log10(y) else y
  w <- graphics::strwidth(labels, cex = cex)
  h <- graphics::strheight(labels, cex = cex) * 1.3
  if (graphics::par("xlog")) w <- w  # strwidth already in log10 units on a log axis
  off <- graphics::strwidth("m", cex = cex) * 0.5
  left <- switch(as.character(pos), `4` = lx + off, `2` = lx - off - w, lx - w / 2)
  bottom <- switch(as.character(pos), `3` = ly + off, `1` = ly - off - h, ly - h / 2)
  keep <- logical(length(x))
  for (i in priority) {
    if (is.na(lx[i]) || is.na(ly[i])) next
    clash <- keep & left < left[i] + w[i] & left[i] < left + w &
      bottom < bottom[i] + h[i] & bottom[i] < bottom + h
    inside <- left[i] >= usr[1] - 0.1 * (usr[2] - usr[1]) &&
      left[i] + w[i] <= usr[2] + 0.1 * (usr[2] - usr[1])
    if (!any(clash) && inside) keep[i] <- TRUE
  }
  keep
}

#' @export
print.hap_scan <- function(x, ...) .print_scan(x, "Haplotype scan", ...)

#' @export
print.trio_scan <- function(x, ...) .print_scan(x, "Transmission scan", ...)

# The line of a scan fitted as X-linked (`counts`: males, females), of
# trios or of unrelated people.
.x_linked_line <- function(counts, unrelated = FALSE) {
  if (is.null(counts)) return(invisible())
  cat(sprintf(if (unrelated) "X-linked: %s (haploid, one haplotype each) and %s used\n" else
                paste("X-linked: %s and %s used; fathers and sons are haploid, and only",
                      "mothers' transmissions are counted\n"),
              .plural(counts[["males"]], "male"), .plural(counts[["females"]], "female")))
}

.print_scan <- function(x, title, digits = 4, max_rows = 20, ...) {
  p_scan <- attr(x, "p_scan")
  perm_max <- attr(x, "perm_max")
  cat(sprintf("%s: %d window%s", title, nrow(x), if (nrow(x) == 1L) "" else "s"))
  if (!is.null(p_scan))
    cat(sprintf("; scan-wide p = %s for the best window (%d permutations, maxT)",
                format.pval(p_scan, digits = digits), length(perm_max)))
  cat("\n")
  .x_linked_line(attr(x, "x_linked"), unrelated = inherits(x, "hap_scan"))
  if ("reason" %in% names(x) && any(!is.na(x$reason)))
    cat(sprintf("%d window%s not tested (see column 'reason')\n", sum(!is.na(x$reason)),
                if (sum(!is.na(x$reason)) == 1L) "" else "s"))
  d <- x
  attr(d, "p_scan") <- attr(d, "perm_max") <- attr(d, "windows") <- attr(d, "x_linked") <- NULL
  class(d) <- "data.frame"
  print(utils::head(d, max_rows), digits = digits, ...)
  if (nrow(d) > max_rows)
    cat(sprintf("... %d more windows (as.data.frame() gives them all)\n", nrow(d) - max_rows))
  invisible(x)
}

#' Plots of window and subset scans
#'
#' Draws a [hap_scan()] or [trio_scan()] result. `type = "position"` draws
#' each window as a segment from its first to its last SNP at the height
#' of its score, against base-pair position when the genotypes carry
#' positions and SNP index otherwise. Windows at or above the scan-wide
#' 0.05 line are red, and the best windows are labelled where their
#' labels do not overlap. `type = "subsets"` draws a SNP-by-subset heat map
#' of the `top` best windows (as [all_subsets()] gives), each row a window
#' coloured along the SNPs it holds; `type = "top"` a dot chart of the
#' `top` best windows. The default picks `"position"` for windows of
#' adjacent SNPs and `"subsets"` otherwise.
#'
#' For a `hap_scan` the score is the window's -log10 p-value (the LD
#' statistic for a scan without a trait), and the scan-wide line is the
#' 95th percentile of the permutation maxima when the scan has
#' permutations, otherwise the Bonferroni bound 0.05 / windows.
#'
#' For a `trio_scan` the score is chosen by `score`: `"p_value"` (the
#' default) is -log10 of the asymptotic 1-df p-value of each window's best
#' haplotype (`best_p_value`), with the Bonferroni line 0.05 / (the
#' haplotypes tested over all windows), which bounds the chance that any
#' of them passes it; `"p_perm"` is -log10 of the window's permutation
#' p-value of the total statistic, with the line from the permutation
#' maxima (as `p_adjusted` is computed); `"statistic"` is the total
#' statistic `s`, which has no reference line (its distribution depends on
#' the window's haplotypes). A permutation p-value cannot fall below
#' 1 / (`nperm` + 1): with permutations this floor is drawn as a dotted
#' line, and a strong signal puts every window's `p_perm` on it, which is
#' why the asymptotic p-values are the default.
#' @param x a `hap_scan` or `trio_scan` result.
#' @param type `"auto"`, `"position"`, `"subsets"` or `"top"`.
#' @param top how many windows the subset plots show.
#' @param score for a `trio_scan`: `"p_value"`, `"p_perm"` (a scan with
#'   permutations) or `"statistic"`.
#' @param ... further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' path <- system.file("extdata", "unrelated_genotypes.csv", package = "korvessa")
#' g <- read.csv(path, colClasses = "character")$genotype
#' sc <- hap_scan(g, sliding_windows(10, width = 3), progress = FALSE)
#' plot(sc)
#' sub <- hap_scan(g, all_subsets(1:5), progress = FALSE)
#' plot(sub, type = "subsets")
#' plot(sub, type = "top")
#'
#' ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"),
#'                 system.file("extdata", "trios.map", package = "korvessa"))
#' ts <- trio_scan(ped, sliding_windows(6, width = 2), nperm = 99, progress = FALSE)
#' plot(ts)
#' plot(ts, score = "p_perm")
#' @name plot.hap_scan
#' @aliases plot.trio_scan
#' @usage
#' \method{plot}{hap_scan}(x, type = c("auto", "position", "subsets", "top"), top = 20, ...)
#'
#' \method{plot}{trio_scan}(x, type = c("auto", "position", "subsets", "top"), top = 20,
#'      score = c("p_value", "p_perm", "statistic"), ...)
#' @export
plot.hap_scan <- function(x, type = c("auto", "position", "subsets", "top"), top = 20, ...) {
  type <- .match_arg(type, c("auto", "position", "subsets", "top"), "type")
  p_col <- .first_column(x, c("p.value", "p_value"))
  if (!is.null(p_col)) {
    pm <- attr(x, "perm_max")
    perm_line <- !is.null(pm) && any(!is.na(pm))
    sc <- list(value = .neg_log10(x[[p_col]]), ylab = "-log10 p-value",
               line = if (perm_line) stats::quantile(pm, 0.95, na.rm = TRUE, names = FALSE) else
                 -log10(0.05 / sum(!is.na(x[[p_col]]))),
               line_label = if (perm_line) "scan-wide 0.05 (permutations)" else
                 sprintf("scan-wide 0.05 (Bonferroni, %d tests)", sum(!is.na(x[[p_col]]))),
               tie = x$statistic)
  } else {
    sc <- list(value = x$lr_statistic, ylab = "LD likelihood-ratio statistic")
  }
  .plot_scan(x, sc, "Haplotype scan", type, top, ...)
}

#' @export
plot.trio_scan <- function(x, type = c("auto", "position", "subsets", "top"), top = 20,
                           score = c("p_value", "p_perm", "statistic"), ...) {
  type <- .match_arg(type, c("auto", "position", "subsets", "top"), "type")
  score <- .match_arg(score, c("p_value", "p_perm", "statistic"), "score")
  pm <- attr(x, "perm_max")
  nperm <- length(pm)
  p_perm <- .first_column(x, "p_perm")
  if (score == "p_perm" && (is.null(p_perm) || !nperm))
    .stop_input("'score = \"p_perm\"' needs a scan with permutations (nperm > 0)", call. = FALSE)
  floor <- if (nperm) -log10(1 / (nperm + 1)) else NULL
  sc <- switch(score,
    p_value = {
      p <- x[[.first_column(x, c("best_p.value", "best_p_value"))]]
      n_tested <- sum(x$n_haplotypes[!is.na(p)])
      list(value = .neg_log10(p), ylab = "-log10 p of the best haplotype (1 df)",
           line = if (n_tested) -log10(0.05 / n_tested),
           line_label = sprintf("scan-wide 0.05 (Bonferroni, %d tests)", n_tested))
    },
    p_perm = list(value = .neg_log10(x[[p_perm]]),
                  ylab = "-log10 permutation p of the total statistic",
                  line = stats::quantile(pm, 0.95, na.rm = TRUE, names = FALSE),
                  line_label = "scan-wide 0.05 (permutations)"),
    statistic = list(value = x$statistic, ylab = "total statistic s"))
  if (score != "statistic" && !is.null(floor)) {
    sc$floor <- floor
    sc$floor_label <- sprintf("permutation floor (p = 1/%d)", nperm + 1L)
  }
  sc$tie <- x$statistic
  .plot_scan(x, sc, "Transmission scan", type, top, ...)
}

# The first of `names` that `x` has as a column, or NULL.
.first_column <- function(x, names) {
  hit <- intersect(names, names(x))
  if (length(hit)) hit[1] else NULL
}

.neg_log10 <- function(p) -log10(pmax(p, 1e-300))

# `sc` holds the score of every window (`value`, NA when a window has none)
# and its axis label, optionally the scan-wide line (`line`, `line_label`),
# the permutation floor (`floor`, `floor_label`) and a tie-breaker for the
# order of the best windows (`tie`).
.plot_scan <- function(x, sc, main, type, top, ...) {
  top <- .check_count(top, "top", min = 1L, max = 1000L)
  win <- attr(x, "windows")
  if (is.null(win)) win <- as.list(x$window)
  if (type == "auto")
    type <- if (all(vapply(win, function(w) length(w) == 1L || all(diff(w) == 1L), TRUE)))
      "position" else "subsets"
  if (!any(!is.na(sc$value))) .stop_input("no window has a score to plot", call. = FALSE)
  # the best first; ties (windows at the permutation floor) by the statistic
  tie <- if (is.null(sc$tie)) rep(0, nrow(x)) else -sc$tie
  ord <- order(-sc$value, tie, na.last = NA)
  if (type == "position") .plot_scan_position(x, win, sc, ord, main, ...)
  else .plot_scan_subsets(x, win, sc, ord, main, type, top, ...)
  invisible(x)
}

# A legend just above the plot box, so that it covers no data: in one row
# when it fits the box's width, else in two columns.
.legend_above <- function(legend, ...) {
  cex <- 0.75
  one_row <- sum(graphics::strwidth(legend, "inches", cex = cex)) +
    length(legend) * 0.55 <= graphics::par("pin")[1]
  graphics::legend("bottom", legend = legend, ncol = if (one_row) length(legend) else 2L,
                   bty = "n", xpd = NA, cex = cex, inset = c(0, 1), seg.len = 2.5, ...)
}

.plot_scan_position <- function(x, win, sc, ord, main, ...) {
  score <- sc$value
  use_pos <- "first_pos" %in% names(x) && !all(is.na(x$first_pos))
  if (use_pos) {
    x0 <- x$first_pos
    x1 <- x$last_pos
    xlab <- if ("chr" %in% names(x) && length(unique(x$chr)) == 1L)
      sprintf("base-pair position on chromosome %s", x$chr[1]) else "base-pair position"
  } else {
    x0 <- vapply(win, min, 0)
    x1 <- vapply(win, max, 0)
    xlab <- "SNP index (first to last SNP of each window)"
  }
  ok <- !is.na(score)
  # head room for the labels above the highest window
  yl <- c(0, max(c(score[ok], sc$line, sc$floor, 1e-3), na.rm = TRUE) * 1.15)
  has_key <- !is.null(sc$line) || !is.null(sc$floor)
  old <- graphics::par(mar = c(5, 4.5, if (has_key) 5.5 else 4, 1.5))
  on.exit(graphics::par(old))
  graphics::plot(range(c(x0, x1), na.rm = TRUE), yl, type = "n", xlab = xlab, ylab = sc$ylab,
                 xaxt = "n", ...)
  at <- graphics::axTicks(1)
  graphics::axis(1, at = at, labels = format(at, big.mark = ",", scientific = FALSE, trim = TRUE))
  graphics::title(main, line = if (has_key) 3.5 else 1.5)
  hit <- ok & !is.null(sc$line) & score >= if (is.null(sc$line)) Inf else sc$line
  col <- ifelse(hit, "firebrick", grDevices::adjustcolor("grey20", 0.75))
  graphics::segments(x0[ok], score[ok], x1[ok], score[ok], lwd = 2, col = col[ok])
  single <- ok & x0 == x1
  if (any(single)) graphics::points(x0[single], score[single], pch = 19, cex = 0.6,
                                    col = col[single])
  .draw_reference_lines(sc, sum(hit), vertical = FALSE)
  # up to five of the best windows, labelled where the labels fit
  .label_windows(x0, x1, score, x$snps, ord, n = 5L)
}

# Labels the best windows (`ord`, best first) of a position plot, each
# centred above its segment, or below it where the space above is taken:
# a label is drawn where it meets no label already drawn and no other
# window's segment, and stays inside the box. Up to `n` labels, tried
# among the best 3 * n windows.
.label_windows <- function(x0, x1, y, labels, ord, n, cex = 0.65) {
  usr <- graphics::par("usr")
  ok <- !is.na(y)
  h <- graphics::strheight("Mg", cex = cex) * 1.2
  off <- h * 0.35
  kept <- list()
  drawn <- 0L
  for (i in utils::head(ord, 3L * n)) {
    if (drawn >= n) break
    w <- graphics::strwidth(labels[i], cex = cex) * 1.05
    mid <- min(max((x0[i] + x1[i]) / 2, usr[1] + w / 2), usr[2] - w / 2)
    for (above in c(TRUE, FALSE)) {
      box <- c(mid - w / 2, mid + w / 2,
               if (above) y[i] + off else y[i] - off - h, if (above) y[i] + off + h else y[i] - off)
      if (box[3] < usr[3] || box[4] > usr[4]) next
      hits_label <- any(vapply(kept, function(k)
        k[1] < box[2] && box[1] < k[2] && k[3] < box[4] && box[3] < k[4], TRUE))
      others <- ok & seq_along(y) != i
      hits_segment <- any(others & x0 <= box[2] & x1 >= box[1] & y >= box[3] & y <= box[4])
      if (hits_label || hits_segment) next
      graphics::text(mid, (box[3] + box[4]) / 2, labels[i], cex = cex)
      kept[[length(kept) + 1L]] <- box
      drawn <- drawn + 1L
      break
    }
  }
  invisible(drawn)
}

# The scan-wide line and the permutation floor of `sc`, with their key
# above the plot box (and the count of windows past the line).
.draw_reference_lines <- function(sc, n_hit, vertical) {
  line <- function(at, ...) if (vertical) graphics::abline(v = at, ...) else
    graphics::abline(h = at, ...)
  key <- list(legend = character(), col = character(), lty = integer(), lwd = numeric())
  add_key <- function(legend, col, lty, lwd) {
    key$legend <<- c(key$legend, legend)
    key$col <<- c(key$col, col)
    key$lty <<- c(key$lty, lty)
    key$lwd <<- c(key$lwd, lwd)
  }
  if (!is.null(sc$line)) {
    line(sc$line, lty = 2, col = "firebrick")
    add_key(sc$line_label, "firebrick", 2L, 1)
    if (n_hit && !vertical)
      add_key(sprintf("%d window%s above", n_hit, if (n_hit == 1L) "" else "s"),
              "firebrick", 1L, 2)
  }
  if (!is.null(sc$floor)) {
    line(sc$floor, lty = 3, col = "grey35", lwd = 1.5)
    add_key(sc$floor_label, "grey35", 3L, 1.5)
  }
  if (length(key$legend))
    .legend_above(key$legend, col = key$col, lty = key$lty, lwd = key$lwd)
}

.plot_scan_subsets <- function(x, win, sc, ord, main, type, top, ...) {
  score <- sc$value
  ord <- utils::head(ord, top)
  if (type == "top") {
    lab <- x$snps[ord]
    has_key <- !is.null(sc$line) || !is.null(sc$floor)
    old <- graphics::par(mar = c(4.5, 1.5 + 1.15 * max(graphics::strwidth(lab, "inches",
                                                                           cex = 0.7)) /
                                   graphics::par("csi"), if (has_key) 5 else 3, 1))
    on.exit(graphics::par(old))
    k <- length(ord)
    graphics::plot(score[ord], rev(seq_len(k)), yaxt = "n", ylab = "", xlab = sc$ylab,
                   pch = 19, xlim = range(c(score[ord], sc$line, sc$floor)), ...)
    graphics::title(sprintf("%s: the %d best windows", main, k), line = if (has_key) 3 else 1.5)
    graphics::axis(2, at = rev(seq_len(k)), labels = lab, las = 1, cex.axis = 0.7,
                   tick = FALSE)
    .draw_reference_lines(sc, 0L, vertical = TRUE)
    return(invisible())
  }
  snp_ids <- sort(unique(unlist(win[ord])))
  snp_names <- vapply(snp_ids, function(j) {
    w <- which(vapply(win, function(v) j %in% v, TRUE))[1]
    parts <- strsplit(x$snps[w], "+", fixed = TRUE)[[1]]
    parts[match(j, win[[w]])]
  }, "")
  m <- matrix(NA_real_, length(ord), length(snp_ids))
  for (r in seq_along(ord)) m[r, match(win[[ord[r]]], snp_ids)] <- score[ord[r]]
  pal <- grDevices::hcl.colors(32, "YlOrRd", rev = TRUE)
  zr <- range(m, na.rm = TRUE)
  if (diff(zr) == 0) zr <- zr + c(-0.5, 0.5)
  ticks <- pretty(zr, n = 5)
  ticks <- ticks[ticks >= zr[1] & ticks <= zr[2]]
  tick_text <- format(ticks)
  # margins in inches: SNP names below; right of the box the key (gap, bar,
  # tick labels) and its title, turned along the bar
  csi <- graphics::par("csi")
  below <- max(graphics::strwidth(snp_names, "inches", cex = 0.7)) + 0.4
  right <- 0.15 + 0.2 + 0.1 + max(graphics::strwidth(tick_text, "inches", cex = 0.7)) +
    0.15 + csi * 0.8 + 0.15
  old <- graphics::par(mai = c(below, 0.7, 0.8, right))
  on.exit(graphics::par(old))
  graphics::image(seq_along(snp_ids), seq_along(ord), t(m[rev(seq_along(ord)), , drop = FALSE]),
                  col = pal, zlim = zr, axes = FALSE, xlab = "", ylab = "",
                  main = sprintf("%s: the %d best subsets", main, length(ord)), ...)
  graphics::axis(1, at = seq_along(snp_ids), labels = snp_names, las = 2, cex.axis = 0.7)
  graphics::axis(2, at = seq_along(ord), labels = rev(seq_along(ord)), las = 1, cex.axis = 0.7)
  graphics::mtext("rank", side = 2, line = 2.5, cex = 0.8)
  graphics::box()
  # the colour key: a bar over the height of the box, ticks at pretty values
  usr <- graphics::par("usr")
  per_inch <- (usr[2] - usr[1]) / graphics::par("pin")[1]
  kx <- usr[2] + 0.15 * per_inch
  kw <- 0.2 * per_inch
  ky <- seq(usr[3], usr[4], length.out = length(pal) + 1)
  graphics::rect(kx, ky[-length(ky)], kx + kw, ky[-1], col = pal, border = NA, xpd = NA)
  graphics::rect(kx, usr[3], kx + kw, usr[4], border = "grey40", xpd = NA)
  at <- usr[3] + (ticks - zr[1]) / diff(zr) * (usr[4] - usr[3])
  graphics::segments(kx + kw, at, kx + kw + 0.05 * per_inch, at, xpd = NA, col = "grey40")
  graphics::text(kx + kw + 0.1 * per_inch, at, tick_text, adj = c(0, 0.5), cex = 0.7, xpd = NA)
  title_x <- kx + kw + (0.25 + max(graphics::strwidth(tick_text, "inches", cex = 0.7)) +
                         csi * 0.4) * per_inch
  graphics::text(title_x, mean(usr[3:4]), sc$ylab, srt = 90, cex = 0.8, xpd = NA)
}

#' Plots of a transmission test
#'
#' `plot()` of a [trio_tdt()] result. `which = "transmissions"` draws each
#' tested haplotype's transmitted count (`tr`) against its untransmitted
#' count (`ntr`), both on their own (linear) scale, with the line of equal
#' transmission; haplotypes with p < 0.05 are red. Each point is labelled
#' with its alleles and p-value where the label does not overlap another
#' (the smallest p-values are labelled first; the number left out is
#' shown). `which = "permutations"` draws the histogram of the permuted
#' total statistics (a fit with `nperm` > 0 and `keep_perm = TRUE`) with
#' the observed one as a red line with its value; the axis reaches past
#' the observed statistic however far in the tail it lies.
#' @param x a `trio_tdt` result.
#' @param which `"transmissions"` or `"permutations"`.
#' @param ... further graphical parameters for [graphics::plot()] or
#'   [graphics::hist()].
#' @return `x`, invisibly.
#' @usage \method{plot}{trio_tdt}(x, which = c("transmissions", "permutations"), ...)
#' @examples
#' ped <- read_ped(system.file("extdata", "trios.ped", package = "korvessa"))
#' fit <- trio_tdt(ped[1:12], progress = FALSE)
#' plot(fit)
#' @name plot.trio_tdt
NULL
