#!/usr/bin/env Rscript
# Writes the small real data sets of the demonstration and the end-to-end
# tests, in the sparse text format (label, then index:value pairs from 1),
# from data sets that ship with R itself:
#   data/iris.txt    iris: 150 flowers, 4 measurements, 3 species (labels 1-3)
#   data/quakes.txt  quakes: 1000 earthquakes off Fiji; the magnitude from
#                    latitude, longitude, depth and the number of stations
# Usage: Rscript scripts/make-data.R [output directory]
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[1] else file.path(dirname(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "..", "data")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

write_sparse <- function(y, x, path) {
  x <- as.matrix(x)
  lines <- vapply(seq_len(nrow(x)), function(i) {
    nz <- which(x[i, ] != 0)
    paste(c(sprintf("%.15g", y[i]), sprintf("%d:%.15g", nz, x[i, nz])), collapse = " ")
  }, character(1))
  writeLines(lines, path)
}

write_sparse(as.integer(iris$Species), iris[, 1:4], file.path(out, "iris.txt"))
write_sparse(quakes$mag, quakes[, c("lat", "long", "depth", "stations")], file.path(out, "quakes.txt"))
