# The torch side of the deep-learning benchmarks: the nets, optimizer and
# batches of vexdplus's runs, at torch's best setting on the CPU (one thread
# of its own per CPU it may use, its BLAS at one thread unless the caller set
# OPENBLAS_NUM_THREADS before importing this module). Callers also run it
# with subnormal floats flushed (flush_subnormals(True) before any work, so
# that the threads torch starts inherit the mode): it made torch's MLP epoch
# 1.6 to 2 times quicker on the benchmarks' machine.
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # read when torch loads its BLAS
import time

import numpy as np
import torch

F = torch.nn
threads = len(os.sched_getaffinity(0))
torch.set_num_threads(threads)
torch.manual_seed(42)


def idx(directory, name, offset):
    with open(os.path.join(directory, name), "rb") as f:
        return np.frombuffer(f.read(), np.uint8, offset=offset)


def fashion(directory):
    """Training images and labels as tensors, test images as bytes, test labels."""
    X = torch.tensor(idx(directory, "train-images-idx3-ubyte", 16).reshape(-1, 1, 28, 28), dtype=torch.float32)
    y = torch.tensor(idx(directory, "train-labels-idx1-ubyte", 8).astype(np.int64))
    images = idx(directory, "t10k-images-idx3-ubyte", 16).reshape(-1, 1, 28, 28).copy()
    yt = torch.tensor(idx(directory, "t10k-labels-idx1-ubyte", 8).astype(np.int64))
    return X, y, images, yt


def demo_net():
    """The demonstration's Fashion-MNIST net."""
    return F.Sequential(F.BatchNorm2d(1), F.Conv2d(1, 16, 5, padding=2), F.ReLU(), F.MaxPool2d(2),
                        F.Conv2d(16, 32, 5, padding=2), F.ReLU(), F.MaxPool2d(2), F.Flatten(),
                        F.Linear(1568, 128), F.ReLU(), F.Linear(128, 10))


def mlp_net():
    """The MLP 784-256-10 of the benchmarks."""
    return F.Sequential(F.Flatten(), F.Linear(784, 256), F.ReLU(), F.Linear(256, 10))


def flush_subnormals(on):
    """Flush-to-zero and denormals-are-zero for torch's work (its switch)."""
    torch.set_flush_denormal(bool(on))


def train_and_score(m, X, y, Xt, yt, batches, batch):
    """Adam 0.001 over batches of shuffled training images minus their mean,
    then the test accuracy: (seconds, CPU seconds, accuracy)."""
    mean = X.mean(0)
    opt = torch.optim.Adam(m.parameters(), lr=0.001, betas=(0.9, 0.999))
    loss = F.CrossEntropyLoss()
    t0, c0 = time.perf_counter(), time.process_time()
    order = torch.randperm(len(X))
    m.train()
    for b in range(batches):
        i = order[torch.arange(b * batch, (b + 1) * batch) % len(X)]
        opt.zero_grad()
        loss(m(X[i] - mean), y[i]).backward()
        opt.step()
    m.eval()
    with torch.no_grad():
        right = sum(int((m(Xt[k:k + 1000] - mean).argmax(1) == yt[k:k + 1000]).sum()) for k in range(0, len(Xt), 1000))
    return time.perf_counter() - t0, time.process_time() - c0, right / len(Xt)


def predict_times(m, images, mean, calls):
    """Class probabilities of the images (bytes), as a user predicts them:
    (chunk, seconds, CPU seconds) of calls predictions of the whole set in
    one call and in calls of 1,000."""
    m.eval()

    def predict(chunk):
        with torch.no_grad():
            x = torch.from_numpy(images).float() - mean
            return torch.cat([torch.softmax(m(x[k:k + chunk]), 1) for k in range(0, len(x), chunk)]).numpy()

    for chunk in (10000, 1000):
        for _ in range(calls):
            t0, c0 = time.perf_counter(), time.process_time()
            predict(chunk)
            yield chunk, time.perf_counter() - t0, time.process_time() - c0
