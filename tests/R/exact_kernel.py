"""Distance kernels of two sets of points, evaluated to 40 digits.

usage: exact_kernel.py INPUT OUTPUT

INPUT holds whitespace-separated numbers, doubles in any form that
float() reads (hexadecimal as R's sprintf("%a") writes it included):
n m d p kappa0, then the p scales (none: p = 0), then X (n x d) and Y
(m x d), both column-major; m = 0 stands for Y = X (the n x n matrix,
each pair evaluated once). The squared distance of rows i and j is the
sum over the covariates c of (x_ic - y_jc)^2 / s[c mod p], formed from
the stored doubles in 60-digit decimal arithmetic (exact for doubles
within a factor of 2^30 of each other); every kernel value is then
evaluated to 40 digits and rounded once to a double. OUTPUT gets three
lines, the Cauchy ((1 + q)^-kappa0), Gaussian (exp(-q)) and Laplacian
(exp(-sqrt(q))) matrices, column-major, as repr() of the doubles.
"""
import sys
from decimal import Decimal, localcontext

# exp(-t) is below the smallest subnormal double from t = 745.2 on.
UNDERFLOW = Decimal(746)


def main():
    with open(sys.argv[1]) as f:
        tokens = f.read().split()
    n, m, d, p, kappa = (int(float(t)) for t in tokens[:5])
    values = [Decimal(float.fromhex(t) if "0x" in t.lower() else float(t)) for t in tokens[5:]]
    scales, values = values[:p] or [Decimal(1)], values[p:]
    symmetric = m == 0
    if symmetric:
        m = n
    x = values[: n * d]
    y = x if symmetric else values[n * d: n * d + m * d]
    divisors = [scales[c % len(scales)] for c in range(d)]
    kernels = [[0.0] * (n * m) for _ in range(3)]
    with localcontext() as ctx:
        for j in range(m):
            for i in range(j + 1 if symmetric else n):
                ctx.prec = 60
                q = Decimal(0)
                for c in range(d):
                    t = x[i + c * n] - y[j + c * m]
                    q += t * t / divisors[c]
                ctx.prec = 40
                r = q.sqrt()
                pair = (float(1 / (1 + q) ** kappa),
                        float((-q).exp()) if q < UNDERFLOW else 0.0,
                        float((-r).exp()) if r < UNDERFLOW else 0.0)
                for kernel, value in zip(kernels, pair):
                    kernel[i + j * n] = value
                    if symmetric:
                        kernel[j + i * n] = value
    with open(sys.argv[2], "w") as out:
        for kernel in kernels:
            out.write(" ".join(repr(v) for v in kernel) + "\n")


if __name__ == "__main__":
    main()
