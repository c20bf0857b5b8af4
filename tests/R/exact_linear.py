"""Decision values of a linear SVM model file, evaluated exactly.

usage: exact_linear.py MODEL DATA [BASE]

Reads the model's numbers as a reader does (each decimal text to its
nearest double) and evaluates every decision function, sum of c_i <x_i, x>
less rho, on every sample of the data file in rational arithmetic. Prints
one line per sample: the function values in the model's pair order, each
the exact value rounded once to a double (repr, so it reads back exactly).
"""
import sys
from fractions import Fraction


def number(text):
    return Fraction(float(text))


def pairs(tokens, base):
    for token in tokens:
        index, value = token.split(":")
        yield int(index) - base, number(value)


def read_model(path, base):
    header = {}
    vectors = []
    with open(path) as f:
        for line in f:
            tokens = line.split()
            if not tokens:
                continue
            if tokens[0] == "SV:":
                break
            header[tokens[0]] = tokens[1:]
        classes = int(header["NrClass:"][0])
        if header["KernelType:"][0] != "linear":
            sys.exit("not a linear model")
        lead = classes - 1
        for line in f:
            tokens = line.split()
            if tokens:
                vectors.append(([number(t) for t in tokens[:lead]], dict(pairs(tokens[lead:], base))))
    rho = [number(t) for t in header["Rho:"]]
    sizes = [int(t) for t in header["NrSV:"]] if "NrSV:" in header else [len(vectors), 0]
    if "NrSV:" not in header or classes < 3:
        classes, sizes = 2, [len(vectors), 0]
    starts = [sum(sizes[:c]) for c in range(classes + 1)]
    # Function (a, b) weighs class a's vectors by their column b - 1 and
    # class b's by column a: its weight vector, exactly.
    weights = []
    for a in range(classes):
        for b in range(a + 1, classes):
            w = {}
            for c, column in ((a, b - 1), (b, a)):
                for coefs, x in vectors[starts[c]:starts[c + 1]]:
                    for j, v in x.items():
                        w[j] = w.get(j, 0) + coefs[column] * v
            weights.append(w)
    return weights, rho


def main():
    base = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    weights, rho = read_model(sys.argv[1], base)
    out = []
    with open(sys.argv[2]) as f:
        for line in f:
            tokens = line.split()
            if not tokens:
                continue
            x = dict(pairs(tokens[1:], base))
            values = []
            for w, r in zip(weights, rho):
                s = sum((w[j] * v for j, v in x.items() if j in w), Fraction(0)) - r
                values.append(repr(float(s)))
            out.append(" ".join(values))
    sys.stdout.write("\n".join(out) + "\n")


main()
