# Every function the library exports has an entry in docs/: a heading that
# names it or a .C call of it in one of the pages.
#   Rscript exports.R LIBRARY DOCS_DIR
args <- commandArgs(TRUE)
symbols <- system2("nm", c("-D", "--defined-only", args[1]), stdout = TRUE)
fields <- strsplit(trimws(symbols), "\\s+")
exported <- sort(unique(vapply(Filter(function(f) length(f) == 3 && f[2] == "T", fields), `[`, "", 3)))
if (length(exported) == 0) stop("no exported functions found in ", args[1])
text <- unlist(lapply(list.files(args[2], "\\.md$", full.names = TRUE), readLines))
headings <- grep("^#", text, value = TRUE)
documented <- vapply(exported, function(name) {
  word <- paste0("(^|[^A-Za-z0-9_])", name, "($|[^A-Za-z0-9_])")
  any(grepl(word, headings)) || any(grepl(paste0(".C(\"", name, "\""), text, fixed = TRUE))
}, TRUE)
cat(sprintf("%d exported functions, %d documented\n", length(exported), sum(documented)))
if (!all(documented)) {
  cat("without an entry in docs/:", exported[!documented], "\n")
  quit(status = 1)
}
