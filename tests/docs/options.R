# Every option letter the vexsvm program accepts has an entry on its page.
#   Rscript options.R SOURCE_DIR
src <- commandArgs(TRUE)[1]
code <- readLines(file.path(src, "vexsvm", "VexSvmOpt.cpp"))
specs <- regmatches(code, regexpr("OPTIONS_[A-Z]+ = \"[^\"]*\"", code))
if (length(specs) == 0) stop("no option strings found in VexSvmOpt.cpp")
letters <- unique(unlist(strsplit(gsub("[:\"]", "", sub(".*= ", "", specs)), "")))
page <- paste(readLines(file.path(src, "docs", "vexsvm.md")), collapse = "\n")
documented <- vapply(letters, function(l) grepl(paste0("`-", l, "[` ]"), page), TRUE)
cat(sprintf("%d option letters, %d documented\n", length(letters), sum(documented)))
if (!all(documented)) {
  cat("without an entry in docs/vexsvm.md:", paste0("-", letters[!documented]), "\n")
  quit(status = 1)
}
