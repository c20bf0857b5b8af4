# Reading data files through .C when they change between the calls, and
# files that cannot be read twice.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
source(file.path(Sys.getenv("VEX_R_TESTS"), "svm_helper.R"))
invisible(load_vexdplus())

dir <- tempfile("vexsvm"); dir.create(dir)
path <- file.path(dir, "data.txt")

# Loads path into arrays sized by counts (a preload of some file).
load_counted <- function(counts, sparse) {
  .C("vexSvmLoadData", counts$rows, counts$features, counts$nnz, x = double(counts$nnz), y = double(counts$rows),
     colIdx = integer(if (sparse) counts$nnz else 1), rowPtr = integer(if (sparse) counts$rows + 1 else 1),
     as.integer(sparse), path)
}
preload <- function(sparse) {
  .C("vexSvmPreloadData", rows = integer(1), features = integer(1), nnz = integer(1), as.integer(sparse), path)
}

# --- a file replaced between the preload and the load: the load fills the
# arrays from the file it opens, whole, or refuses one that does not fit the
# counts. Fewer rows or values left the rest of the arrays as they were,
# read as samples of zeros.
a <- c("1 1:1 2:2", "2 1:3 3:4", "1 2:5 3:6")
same <- c("2 1:7 2:8", "1 1:9 3:1", "2 2:2 3:3")
for (sparse in c(FALSE, TRUE)) {
  label <- if (sparse) "sparse" else "dense"
  writeLines(a, path)
  counts <- preload(sparse)
  writeLines(same, path)
  loaded <- load_counted(counts, sparse)
  fresh <- svm_read(path, sparse)
  check(identical(loaded$y, fresh$y) && identical(loaded$x, if (sparse) as.double(t(fresh$x))[t(fresh$x) != 0]
                                                              else as.double(t(fresh$x))),
        paste(label, "load of a file of the same counts reads that file whole"))
  writeLines(a[1:2], path)
  check_error(load_counted(counts, sparse),
              paste0("The data file ", path, " does not match its scan: it holds 2 rows, not 3; it changed since, ",
                     "or the counts given do not fit it."), paste(label, "load of a file of fewer rows"))
}
writeLines(c("1 1:1 2:2", "2 1:3", "1 2:5 3:6"), path)
check_error(load_counted(list(rows = 3L, features = 3L, nnz = 6L), TRUE),
            paste0("The data file ", path, " does not match its scan: it holds 5 values, not 6; it changed since, ",
                   "or the counts given do not fit it."), "sparse load of a file of fewer values")

# A named pipe is refused at once (its open would wait for a writer, and a
# second call cannot read it again).
fifo <- file.path(dir, "fifo")
if (system2("mkfifo", fifo) == 0L) {
  for (sparse in c(FALSE, TRUE)) {
    check_error(.C("vexSvmPreloadData", integer(1), integer(1), integer(1), as.integer(sparse), fifo),
                paste(fifo, "is not a regular file"), paste("preload of a named pipe, sparse", sparse))
    check_error(.C("vexSvmLoadData", 1L, 1L, 1L, double(1), double(1), integer(1), integer(2), as.integer(sparse),
                   fifo), paste(fifo, "is not a regular file"), paste("load of a named pipe, sparse", sparse))
  }
}

finish()
