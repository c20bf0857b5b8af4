# Runs the examples of one page of docs/ as a user would paste them: the
# page's ```r blocks in order in one fresh Rscript, then its ```sh blocks in
# order in one bash, both in a scratch folder that looks like the repository
# root (build/lib, build/bin and data/ link to the tree under test), so the
# pages' paths need no rewriting.
#   Rscript run_page.R PAGE SOURCE_DIR LIB_DIR BIN_DIR
# Exits 77 (skipped) when the page needs the Fashion-MNIST files and they
# are not unpacked.
args <- commandArgs(TRUE)
page <- args[1]; src <- args[2]; libdir <- args[3]; bindir <- args[4]

lines <- readLines(page)
blocks <- function(lang) {
  open <- grep(paste0("^```", lang, "\\s*$"), lines)
  close <- grep("^```\\s*$", lines)
  lapply(open, function(o) {
    e <- min(close[close > o])
    if (e == o + 1) character(0) else lines[(o + 1):(e - 1)]
  })
}
rcode <- blocks("r")
shcode <- blocks("sh")
if (length(rcode) + length(shcode) == 0) {
  cat("no examples in", page, "\n")
  quit(status = 1)
}
if (any(grepl("data/fashion-mnist", unlist(c(rcode, shcode)), fixed = TRUE)) &&
    !file.exists(file.path(src, "data", "fashion-mnist", "train-images-idx3-ubyte"))) {
  cat("data/fashion-mnist is not unpacked (scripts/fashion-mnist.sh): skipped\n")
  quit(status = 77)
}

work <- tempfile("docs-")
dir.create(file.path(work, "build"), recursive = TRUE)
links <- c(file.symlink(normalizePath(libdir), file.path(work, "build", "lib")),
           file.symlink(normalizePath(bindir), file.path(work, "build", "bin")),
           file.symlink(normalizePath(file.path(src, "data")), file.path(work, "data")))
if (!all(links)) stop("cannot link the build tree into ", work)
home <- setwd(work)

run <- function(command, script, label) {
  cat(sprintf("==== %s: %d block(s)\n", label, length(script$blocks)))
  path <- file.path(work, script$file)
  writeLines(unlist(lapply(seq_along(script$blocks), function(i)
    c(sprintf(script$mark, i), script$blocks[[i]]))), path)
  status <- system2(command, c(script$args, path))
  if (status != 0) {
    cat(sprintf("FAIL: the %s examples of %s ended with status %d\n", label, basename(page), status))
    quit(status = 1)
  }
}
if (length(rcode) > 0)
  run(file.path(R.home("bin"), "Rscript"),
      list(blocks = rcode, file = "page.R", args = "--vanilla", mark = "cat('---- example %d\\n')"), "R")
if (length(shcode) > 0)
  run("bash", list(blocks = shcode, file = "page.sh", args = character(0),
                   mark = "set -euo pipefail; echo '---- example %d'"), "sh")
setwd(home)
unlink(work, recursive = TRUE)
cat(basename(page), ": every example ran\n")
