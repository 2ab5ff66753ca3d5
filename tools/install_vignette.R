# Builds the vignette against the package just installed in the library
# given as the first argument, and installs it there (doc/ and the index
# in Meta/vignette.rds), so that vignette("korvessa") works after
# make install as after an install from a built tarball.
# Skips with a message when knitr, rmarkdown or pandoc is missing.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
pkg_dir <- file.path(lib, "korvessa")
src <- "vignettes/korvessa.Rmd"
need <- c("knitr", "rmarkdown")
missing_pkgs <- need[!vapply(need, requireNamespace, TRUE, quietly = TRUE)]
if (length(missing_pkgs) || !rmarkdown::pandoc_available()) {
  message("vignette not installed: it needs ",
          paste(c(missing_pkgs, if (!length(missing_pkgs)) "pandoc"), collapse = ", "))
  quit(save = "no", status = 0)
}
.libPaths(c(lib, .libPaths()))
work <- tempfile("vignette")
dir.create(work)
invisible(file.copy(src, work))
rmd <- file.path(work, basename(src))
html <- rmarkdown::render(rmd, output_dir = work, quiet = TRUE, envir = new.env())
code <- knitr::purl(rmd, output = file.path(work, "korvessa.R"), quiet = TRUE)
doc <- file.path(pkg_dir, "doc")
dir.create(doc, showWarnings = FALSE)
invisible(file.copy(c(rmd, html, code), doc, overwrite = TRUE))
lines <- readLines(src)
title <- sub(".*\\\\VignetteIndexEntry\\{(.*)\\}.*", "\\1",
             grep("VignetteIndexEntry", lines, value = TRUE)[1])
index <- data.frame(File = basename(src), Title = title, PDF = basename(html),
                    R = basename(code), stringsAsFactors = FALSE)
index$Depends <- I(list(character()))
index$Keywords <- I(list(character()))
saveRDS(index, file.path(pkg_dir, "Meta", "vignette.rds"))
message("vignette installed: vignette(\"korvessa\")")
