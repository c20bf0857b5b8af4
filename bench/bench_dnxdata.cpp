// Deep-learning data sets against their Python peers (numpy, python3-lmdb
// with the schema's protobuf classes) on the Fashion-MNIST training images,
// in one run: reading the idx files, writing the LMDB data base, one batched
// pass over it, the check of every record that training makes before its
// first step (the peer's side: its batched pass, the same reading), and the
// mean file; then CIFAR-10 training files of random bytes (five of 10,000
// records) against numpy's memory maps of them: opening them (every label
// read), a shuffled epoch in batches of 64 as training draws them, and one
// pass in record order in batches of 128. Every step reads on one thread.
//
//   build/bin/bench_dnxdata [data directory, default data/fashion-mnist]
//
// Each line gives both sides' best of three in seconds and the ratio
// (peer / ours: above 1 means ours is faster) against the goal of 1.
#include "bench_timing.h"

#include "dnxnet/data/dnxcifar.h"
#include "dnxnet/data/dnxdb.h"
#include "dnxnet/data/dnxdbwriter.h"
#include "dnxnet/data/dnxmnist.h"
#include "dnxnet/data/dnxsampler.h"
#include "inc/vexentry.h"
#include "inc/vexexcept.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

const char* const PEER = R"(
import sys, time, gzip, numpy as np, lmdb
sys.path.insert(0, '.')
import dnxnet_core_pb2 as core
data = sys.argv[1]
def best(f):
    t = 1e30
    for _ in range(3):
        t0 = time.perf_counter(); f(); t = min(t, time.perf_counter() - t0)
    return t
def load():
    global X, y
    X = np.fromfile(data + '/train-images-idx3-ubyte', dtype=np.uint8, offset=16).reshape(-1, 784)
    y = np.fromfile(data + '/train-labels-idx1-ubyte', dtype=np.uint8, offset=8).astype(np.uint32)
print('load', best(load))
run = [0]
def write():
    run[0] += 1
    env = lmdb.open('peer%d' % run[0], map_size=1 << 32)
    d = core.Datum()
    with env.begin(write=True) as txn:
        for j in range(len(y)):
            d.data = X[j].tobytes(); d.label = int(y[j])
            txn.put(b'%08d\0\0' % (j + 1), d.SerializeToString())
    env.close()
print('write', best(write))
def scan():
    env = lmdb.open('peer1', readonly=True, lock=False)
    batch = np.empty((128, 784), dtype=np.uint8); labels = np.empty(128, dtype=np.uint32)
    d = core.Datum(); k = 0
    with env.begin() as txn:
        for _, value in txn.cursor():
            d.ParseFromString(value)
            batch[k] = np.frombuffer(d.data, dtype=np.uint8); labels[k] = d.label
            k = (k + 1) % 128
    env.close()
print('scan', best(scan))
def mean():
    X.astype(np.float32).mean(axis=0).tofile('peer.mean')
print('mean', best(mean))
cifar = sys.argv[2]
def copen():
    global M, L
    M = [np.memmap(cifar + '/data_batch_%d.bin' % k, dtype=np.uint8, mode='r').reshape(-1, 3073) for k in range(1, 6)]
    L = np.concatenate([m[:, 0].astype(np.uint32) for m in M])
print('copen', best(copen))
def shuffled():
    perm = np.random.permutation(50000)
    for b in range(50000 // 64):
        idx = perm[b * 64:(b + 1) * 64]
        X = np.empty((64, 3072), dtype=np.uint8)
        for f in range(5):
            at = idx // 10000 == f
            X[at] = M[f][idx[at] % 10000, 1:]
        y = L[idx]
print('cshuffled', best(shuffled))
def cpass():
    for f in range(5):
        for r in range(0, 10000, 128):
            X = np.array(M[f][r:r + 128, 1:]); y = L[f * 10000 + r:f * 10000 + r + 128]
print('cpass', best(cpass))
)";

// Five CIFAR-10 training files of random bytes (labels 0 to 9) in dir.
void writeCifar(const std::string& dir) {
  std::minstd_rand engine(5);
  std::string bytes(3073 * 10000, '\0');
  for (int k = 1; k <= 5; ++k) {
    for (size_t r = 0; r < 10000; ++r) {
      bytes[r * 3073] = char(engine() % 10);
      for (size_t i = 1; i < 3073; ++i) bytes[r * 3073 + i] = char(engine());
    }
    FILE* f = std::fopen((dir + "/data_batch_" + std::to_string(k) + ".bin").c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
      throw std::runtime_error("cannot write the CIFAR files");
    std::fclose(f);
  }
}

std::string scratch() {
  char pattern[] = "/tmp/bench_dnxdata.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void line(const char* step, double ours, double peer) {
  std::printf("%-34s ours %8.3f s  peer %8.3f s  ratio %6.2f (goal >= 1)%s\n", step, ours, peer, peer / ours,
              peer / ours < 1 ? "  MISSED" : "");
}

}  // namespace

int main(int argc, char** argv) {
  char absolute[PATH_MAX];
  if (realpath(argc > 1 ? argv[1] : "data/fashion-mnist", absolute) == nullptr) {
    std::fprintf(stderr, "no data directory (run scripts/setup.sh)\n");
    return 1;
  }
  const std::string data = absolute;
  const std::string dir = scratch();
  const std::string schema = std::string(VEX_SOURCE_DIR) + "/vexdplus/dnxnet";
  std::system((std::string(VEX_PROTOC) + " -I " + schema + " --python_out=" + dir + " " + schema + "/dnxnet_core.proto")
                  .c_str());
  FILE* script = std::fopen((dir + "/peer.py").c_str(), "w");
  std::fputs(PEER, script);
  std::fclose(script);
  const std::string cifar = dir + "/cifar";
  mkdir(cifar.c_str(), 0755);
  writeCifar(cifar);

  std::map<std::string, double> ours;
  try {
    dnxnet::DNXMnistData images("", "", false);
    ours["load"] = bench::bestOf(3, [&] {
      dnxnet::DNXMnistData fresh("", "", false);
      fresh.open(data);
    });
    images.open(data);
    int run = 0;
    ours["write"] = bench::bestOf(
        3, [&] { dnxnet::DNXDbWriter<unsigned char>(images, 128).write(dir + "/ours" + std::to_string(++run)); });
    dnxnet::DNXLmdbData db(dir + "/ours1", images.features);
    ours["scan"] = bench::bestOf(3, [&] {
      auto sampler = dnxnet::DNXSinglePassSampler<unsigned char>::create(db, 128);
      while (sampler->hasNextBatch()) sampler->nextBatch();
    });
    ours["check"] = bench::bestOf(3, [&] { db.checkRecords(10); });
    ours["mean"] =
        bench::bestOf(3, [&] { dnxnet::DNXDbWriter<unsigned char>(images, 128).findMean<float>(dir + "/ours.mean"); });
    ours["copen"] = bench::bestOf(3, [&] {
      dnxnet::DNXCifarData fresh(false, "data_batch_%d.bin", 5, 10000);
      fresh.open(cifar);
    });
    dnxnet::DNXCifarData batches(false, "data_batch_%d.bin", 5, 10000);
    batches.open(cifar);
    std::minstd_rand0 engine(1);
    ours["cshuffled"] = bench::bestOf(3, [&] {
      dnxnet::DNXRandomDataSampler<unsigned char> sampler(engine, batches, 64);
      for (int b = 0; b < 50000 / 64; ++b) sampler.nextBatch();
    });
    ours["cpass"] = bench::bestOf(3, [&] {
      auto sampler = dnxnet::DNXSinglePassSampler<unsigned char>::create(batches, 128);
      while (sampler->hasNextBatch()) sampler->nextBatch();
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  FILE* peer = popen(("cd " + dir + " && /usr/bin/python3 peer.py " + data + " " + cifar).c_str(), "r");
  std::map<std::string, double> theirs;
  char text[256];
  while (peer != nullptr && std::fgets(text, sizeof text, peer) != nullptr) {
    std::istringstream in(text);
    std::string step;
    double seconds;
    if (in >> step >> seconds) theirs[step] = seconds;
  }
  if (peer != nullptr) pclose(peer);
  std::system(("rm -rf " + dir).c_str());

  std::printf("Fashion-MNIST training images (60000 x 784 bytes), best of 3\n");
  line("read the idx files", ours["load"], theirs["load"]);
  line("write the LMDB data base", ours["write"], theirs["write"]);
  line("one pass in batches of 128", ours["scan"], theirs["scan"]);
  line("check every record (LMDB)", ours["check"], theirs["scan"]);
  line("mean file", ours["mean"], theirs["mean"]);
  std::printf("CIFAR-10 training files (50000 records of 3073 bytes), best of 3\n");
  line("open the five files (labels)", ours["copen"], theirs["copen"]);
  line("shuffled epoch in batches of 64", ours["cshuffled"], theirs["cshuffled"]);
  line("one pass in batches of 128", ours["cpass"], theirs["cpass"]);
  return 0;
}
