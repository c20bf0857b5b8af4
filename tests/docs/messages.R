# Every error message that a page of docs/ quotes in an "Errors:" paragraph
# is still raised by the code: it matches one of the sources' string
# literals, with the literal's printf conversions standing for any text and
# the page's <placeholders> for the values they print.
#   Rscript messages.R SOURCE_DIR
src <- commandArgs(TRUE)[1]
files <- c(list.files(file.path(src, c("vexdplus", "vexsvm", "cudahost")), "\\.(cpp|cu|h|cuh)$",
                      recursive = TRUE, full.names = TRUE))
code <- paste(unlist(lapply(files, readLines, warn = FALSE)), collapse = "\n")
# String literals, adjacent ones joined as the compiler joins them.
code <- gsub("\"[ \t\n]*\"", "", code)
literals <- regmatches(code, gregexpr("\"([^\"\\\\\n]|\\\\.)*\"", code))[[1]]
literals <- unique(substring(literals, 2, nchar(literals) - 1))
literals <- sub("(\\\\n)+$", "", literals)
# Literals that are mostly conversions ("%s: %s %s") match any message: only
# those with some words of their own can vouch for one.
conversion <- "%[-+ #0-9.]*(l|ll|h|z|L)?[sdiuxXgfeEcp]"
literals <- literals[nchar(gsub("[^A-Za-z]", "", gsub(conversion, "", literals, perl = TRUE))) >= 8]
as_pattern <- function(text) {
  parts <- strsplit(text, "%[-+ #0-9.]*(l|ll|h|z|L)?[sdiuxXgfeEcp]", perl = TRUE)[[1]]
  if (grepl("%[-+ #0-9.]*(l|ll|h|z|L)?[sdiuxXgfeEcp]$", text, perl = TRUE)) parts <- c(parts, "")
  quoted <- vapply(parts, function(p) gsub("([][{}()^$.|*+?\\\\])", "\\\\\\1", gsub("\\\\\"", "\"", p)), "")
  paste0("^", paste(quoted, collapse = ".+"), "$")
}
patterns <- vapply(literals, as_pattern, "")

missing <- character(0); count <- 0L
for (page in list.files(file.path(src, "docs"), "\\.md$", full.names = TRUE)) {
  text <- paste(readLines(page), collapse = "\n")
  paragraphs <- strsplit(text, "\n[ \t]*\n")[[1]]
  errors <- sub("(?s)^.*?Errors:", "", grep("Errors:", paragraphs, value = TRUE), perl = TRUE)
  quoted <- unlist(regmatches(errors, gregexpr("`[^`]+`", errors)))
  quoted <- gsub("\\s+", " ", substring(quoted, 2, nchar(quoted) - 1))
  # Argument names (`folds`) are quoted too: messages have a space.
  quoted <- unique(quoted[grepl(" ", quoted)])
  cat(sprintf("%-12s %d messages\n", basename(page), length(quoted)))
  for (message in quoted) {
    count <- count + 1L
    sample <- gsub("<[^>]+>", "VALUE", message)
    if (!any(vapply(patterns, function(p) grepl(p, sample, perl = TRUE), TRUE)))
      missing <- c(missing, sprintf("%s: %s", basename(page), message))
  }
}
cat(sprintf("%d quoted error messages, %d not found in the sources\n", count, length(missing)))
if (length(missing) > 0) {
  cat(missing, sep = "\n")
  quit(status = 1)
}
