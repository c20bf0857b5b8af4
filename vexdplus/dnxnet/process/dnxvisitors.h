// Visitors over a network's parameter elements (creating, naming and
// counting, updating, gradient norms, streaming, locating one layer's
// share) and the header of the binary parameter format.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dnxnet/elements/dnxelement.h"
#include "inc/vexexcept.h"
#include "inc/vexvectors.h"

namespace dnxnet {

constexpr uint32_t DNX_PARAM_MAGIC = 0xfb1ba405u;

template <typename T>
class DNXParamCreator : public DNXVisitor<T> {
public:
  explicit DNXParamCreator(bool initialize) : initialize(initialize) {}
  bool visit(DNXElement<T>& e) override {
    e.createParams();
    if (initialize) e.initParams();
    return true;
  }
  bool initialize;
};

// Names and counts the parameters; a model whose storage (with its header)
// no R vector can hold faults at the layer that makes it too long. Layers
// are located by name: a name given twice is refused (unnamed layers, and
// an unnamed GRU's second element "<unk>.1", are never looked up).
template <typename T>
class DNXParamStat : public DNXVisitor<T> {
public:
  DNXParamStat(std::vector<std::string>& names, uint32_t first) : names(names), identifier(first) {}
  bool visit(DNXElement<T>& e) override {
    if (!e.name.empty() && e.name.compare(0, 5, "<unk>") != 0 && !seen.insert(e.name).second)
      vex::fault("The layer name '%s' is given twice: every layer that holds parameters needs a name of its own",
                 e.name.c_str());
    e.initParamNames(names, identifier++);
    total += e.paramLength();
    if (4 + total > parameterStorageMax)
      vex::fault("The model needs a parameter storage of %llu floats by layer '%s', more than an R vector holds",
                 (unsigned long long)(4 + total), e.name.c_str());
    return true;
  }
  std::vector<std::string>& names;
  uint32_t identifier;
  uint64_t total = 0;
  std::set<std::string> seen;
};

template <typename T>
class DNXParamUpdate : public DNXVisitor<T> {
public:
  bool visit(DNXElement<T>& e) override {
    e.update();
    return true;
  }
};

template <typename T>
class DNXGradNorm : public DNXVisitor<T> {
public:
  bool visit(DNXElement<T>& e) override {
    total += e.gradientNorm();
    return true;
  }
  float total = 0;
};

template <typename T>
class DNXParamWriter : public DNXVisitor<T> {
public:
  explicit DNXParamWriter(std::ostream& os) : os(os) {}
  bool visit(DNXElement<T>& e) override {
    e.writeParams(os);
    return true;
  }
  std::ostream& os;
};

template <typename T>
class DNXParamReader : public DNXVisitor<T> {
public:
  explicit DNXParamReader(std::istream& is) : is(is) {}
  bool visit(DNXElement<T>& e) override {
    e.readParams(is);
    return true;
  }
  std::istream& is;
};

template <typename T>
class DNXElementParamWriter : public DNXVisitor<T> {
public:
  DNXElementParamWriter(const std::string& name, const HSequence<T>& sequence) : name(name), sequence(sequence) {}
  bool visit(DNXElement<T>& e) override { return !e.writeParams(name, sequence); }
  std::string name;
  const HSequence<T>& sequence;
};

template <typename T>
class DNXElementParamReader : public DNXVisitor<T> {
public:
  DNXElementParamReader(const std::string& name, HSequence<T>& sequence) : name(name), sequence(sequence) {}
  bool visit(DNXElement<T>& e) override { return !e.readParams(name, sequence); }
  std::string name;
  HSequence<T>& sequence;
};

template <typename T>
class DNXLayerParamInfo : public DNXVisitor<T> {
public:
  DNXLayerParamInfo(const std::string& name, DNXParamInfo& record) : name(name), record(record) {}
  bool visit(DNXElement<T>& e) override {
    if (e.name == name) {
      record = e.info;
      return false;
    }
    offset += e.paramLength();
    return true;
  }
  std::string name;
  DNXParamInfo& record;
  uint64_t offset = 0;
};

// Stops at the first element whose values or optimizer states hold a NaN or
// an infinity, read as the parameter format stores them.
template <typename T>
class DNXNonFiniteFinder : public DNXVisitor<T> {
public:
  bool visit(DNXElement<T>& e) override {
    std::ostringstream os;
    e.writeParams(os);
    const std::string bytes = os.str();
    for (size_t i = 0; i + sizeof(T) <= bytes.size(); i += sizeof(T)) {
      T v;
      std::memcpy(&v, bytes.data() + i, sizeof(T));
      if (!std::isfinite(v)) {
        name = e.name;
        return false;
      }
    }
    return true;
  }
  std::string name;
};

// Four raw words; total is the expected length of the element section in floats.
class DNXStatHeader {
public:
  DNXStatHeader() : words(4) {}
  virtual ~DNXStatHeader() {}
  virtual void read(std::istream& is) { is.read(reinterpret_cast<char*>(words.data), 4 * sizeof(uint32_t)); }
  virtual void write(std::ostream& os) { os.write(reinterpret_cast<const char*>(words.data), 4 * sizeof(uint32_t)); }

  vex::CVector<unsigned> words;
  uint32_t total = 0;
};

// {magic, length, 0, 0}: a read checks the magic and the length against total.
class DNXStatHeaderDef : public DNXStatHeader {
public:
  DNXStatHeaderDef() {
    words.data[0] = DNX_PARAM_MAGIC;
    words.data[1] = words.data[2] = words.data[3] = 0;
  }
  void read(std::istream& is) override;
  void write(std::ostream& os) override {
    words.data[1] = total;
    DNXStatHeader::write(os);
  }
};

}  // namespace dnxnet
