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

.print_scan <- function(x, title, digits = 4, max_rows = 20, ...) {
  p_scan <- attr(x, "p_scan")
  perm_max <- attr(x, "perm_max")
  cat(sprintf("%s: %d window%s", title, nrow(x), if (nrow(x) == 1L) "" else "s"))
  if (!is.null(p_scan))
    cat(sprintf("; scan-wide p = %s for the best window (%d permutations, maxT)",
                format.pval(p_scan, digits = digits), length(perm_max)))
  cat("\n")
  if ("reason" %in% names(x) && any(!is.na(x$reason)))
    cat(sprintf("%d window%s not tested (see column 'reason')\n", sum(!is.na(x$reason)),
                if (sum(!is.na(x$reason)) == 1L) "" else "s"))
  d <- x
  attr(d, "p_scan") <- attr(d, "perm_max") <- attr(d, "windows") <- NULL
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
#' of its -log10 p-value (the LD statistic for a scan without a trait),
#' against base-pair position when the genotypes carry positions and SNP
#' index otherwise, with a dashed line at the scan-wide 0.05 threshold:
#' the 95th percentile of the permutation maxima when the scan has
#' permutations, otherwise the Bonferroni bound 0.05 / windows. The best
#' windows are labelled where their labels do not overlap.
#' `type = "subsets"` draws a SNP-by-subset heat map of the `top` best
#' windows (as [all_subsets()] gives), each row a window coloured along the
#' SNPs it holds; `type = "top"` a dot chart of the `top` best windows.
#' The default picks `"position"` for windows of adjacent SNPs and
#' `"subsets"` otherwise.
#' @param x a `hap_scan` or `trio_scan` result.
#' @param type `"auto"`, `"position"`, `"subsets"` or `"top"`.
#' @param top how many windows the subset plots show.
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
#' @name plot.hap_scan
#' @aliases plot.trio_scan
#' @export
plot.hap_scan <- function(x, type = c("auto", "position", "subsets", "top"), top = 20, ...) {
  .plot_scan(x, if ("p.value" %in% names(x)) "p.value" else "lr_statistic",
             "Haplotype scan", .match_arg(type), top, ...)
}

#' @rdname plot.hap_scan
#' @export
plot.trio_scan <- function(x, type = c("auto", "position", "subsets", "top"), top = 20, ...) {
  .plot_scan(x, if ("p_perm" %in% names(x)) "p_perm" else "best_p_value",
             "Transmission scan", .match_arg(type), top, ...)
}

.plot_scan <- function(x, column, main, type, top, ...) {
  top <- .check_count(top, "top", min = 1L, max = 1000L)
  win <- attr(x, "windows")
  if (is.null(win)) win <- as.list(x$window)
  is_p <- column != "lr_statistic"
  score <- if (is_p) -log10(pmax(x[[column]], 1e-300)) else x[[column]]
  ylab <- if (is_p) sprintf("-log10 %s", if (column == "p.value") "p-value" else column) else
    "LD likelihood-ratio statistic"
  if (type == "auto")
    type <- if (all(vapply(win, function(w) length(w) == 1L || all(diff(w) == 1L), TRUE)))
      "position" else "subsets"
  if (type == "position") .plot_scan_position(x, win, score, is_p, ylab, main, ...)
  else .plot_scan_subsets(x, win, score, ylab, main, type, top, ...)
  invisible(x)
}

.plot_scan_position <- function(x, win, score, is_p, ylab, main, ...) {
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
  thr <- NULL
  thr_label <- NULL
  if (is_p) {
    pm <- attr(x, "perm_max")
    if (!is.null(pm) && any(!is.na(pm))) {
      thr <- stats::quantile(pm, 0.95, na.rm = TRUE, names = FALSE)
      thr_label <- "scan-wide 0.05 (permutations)"
    } else {
      thr <- -log10(0.05 / sum(!is.na(score)))
      thr_label <- "scan-wide 0.05 (Bonferroni)"
    }
  }
  ok <- !is.na(score)
  yl <- c(0, max(c(score[ok], thr, 1), na.rm = TRUE) * 1.12)
  graphics::plot(range(c(x0, x1), na.rm = TRUE), yl, type = "n", xlab = xlab, ylab = ylab,
                 main = main, ...)
  hit <- !is.null(thr) & ok & score >= if (is.null(thr)) Inf else thr
  graphics::segments(x0[ok], score[ok], x1[ok], score[ok], lwd = 2,
                     col = ifelse(hit[ok], "firebrick", grDevices::adjustcolor("grey20", 0.7)))
  single <- ok & x0 == x1
  if (any(single)) graphics::points(x0[single], score[single], pch = 19, cex = 0.5,
                                    col = ifelse(hit[single], "firebrick", "grey20"))
  if (!is.null(thr)) {
    graphics::abline(h = thr, lty = 2, col = "firebrick")
    graphics::mtext(thr_label, side = 3, line = 0.1, adj = 1, cex = 0.7, col = "firebrick")
  }
  # the best windows, labelled where they do not overlap
  best <- utils::head(order(-score), 5L)
  best <- best[ok[best]]
  if (length(best)) {
    mid <- (x0[best] + x1[best]) / 2
    keep <- .labels_to_keep(mid, score[best], x$snps[best], pos = 3, cex = 0.65)
    graphics::text(mid[keep], score[best][keep], x$snps[best][keep], pos = 3, cex = 0.65,
                   xpd = NA)
  }
}

.plot_scan_subsets <- function(x, win, score, ylab, main, type, top, ...) {
  ord <- order(-score)
  ord <- utils::head(ord[!is.na(score[ord])], top)
  if (!length(ord)) .stop_input("no window has a statistic to plot", call. = FALSE)
  if (type == "top") {
    lab <- x$snps[ord]
    old <- graphics::par(mar = c(4.5, 1.5 + 1.15 * max(graphics::strwidth(lab, "inches",
                                                                           cex = 0.7)) /
                                   graphics::par("csi"), 3, 1))
    on.exit(graphics::par(old))
    k <- length(ord)
    graphics::plot(score[ord], rev(seq_len(k)), yaxt = "n", ylab = "", xlab = ylab,
                   pch = 19, main = sprintf("%s: the %d best windows", main, k), ...)
    graphics::axis(2, at = rev(seq_len(k)), labels = lab, las = 1, cex.axis = 0.7,
                   tick = FALSE)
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
  old <- graphics::par(mar = c(6, 5, 3, 6))
  on.exit(graphics::par(old))
  pal <- grDevices::hcl.colors(32, "YlOrRd", rev = TRUE)
  zr <- range(m, na.rm = TRUE)
  if (diff(zr) == 0) zr <- zr + c(-0.5, 0.5)
  graphics::image(seq_along(snp_ids), seq_along(ord), t(m[rev(seq_along(ord)), , drop = FALSE]),
                  col = pal, zlim = zr, axes = FALSE, xlab = "", ylab = "",
                  main = sprintf("%s: the %d best subsets", main, length(ord)), ...)
  graphics::axis(1, at = seq_along(snp_ids), labels = snp_names, las = 2, cex.axis = 0.7)
  graphics::axis(2, at = seq_along(ord), labels = rev(seq_along(ord)), las = 1, cex.axis = 0.7)
  graphics::mtext("rank", side = 2, line = 3, cex = 0.8)
  graphics::box()
  # colour key
  usr <- graphics::par("usr")
  kx <- usr[2] + 0.04 * (usr[2] - usr[1])
  ky <- seq(usr[3], usr[4], length.out = length(pal) + 1)
  graphics::rect(kx, ky[-length(ky)], kx + 0.04 * (usr[2] - usr[1]), ky[-1], col = pal,
                 border = NA, xpd = NA)
  graphics::text(kx, c(usr[3], usr[4]), format(zr, digits = 3), pos = 4, cex = 0.7, xpd = NA,
                 offset = 1.2)
  graphics::mtext(ylab, side = 4, line = 4.5, cex = 0.8)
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
#' the observed one in red.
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
