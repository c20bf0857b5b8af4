// What the layer tests share: descriptions from text, the parameter elements
// of an entity with their storage created, random inputs and device copies.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dnxnet/elements/dnxelement.h"
#include "dnxnet/vexschemareflect.h"

namespace layertest {

// Without the schema's value checks: the tests give values that the layers
// must refuse themselves.
template <typename M = dnxns::Network>
M parse(const std::string& text) {
  M m;
  const std::unique_ptr<google::protobuf::Message> read = vex::reflectedMessage(m);
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, read.get())) << text;
  EXPECT_TRUE(m.ParseFromString(read->SerializeAsString())) << text;
  return m;
}

// Collects the parameter elements in traversal order and creates their storage.
struct Elements : dnxnet::DNXVisitor<float> {
  std::vector<dnxnet::DNXParamElement<float>*> list;
  bool visit(dnxnet::DNXElement<float>& e) override {
    auto* p = dynamic_cast<dnxnet::DNXParamElement<float>*>(&e);
    if (p != nullptr) {
      p->createParams();
      list.push_back(p);
    }
    return true;
  }
};

inline std::vector<float> random(size_t n, std::mt19937& gen) {
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = u(gen);
  return v;
}

inline void upload(float* d, const std::vector<float>& h) {
  ASSERT_EQ(cudaMemcpy(d, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
}

inline std::vector<float> download(const float* d, size_t n) {
  std::vector<float> h(n);
  EXPECT_EQ(cudaMemcpy(h.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

// Data elements of a buffer, frame after frame (padding left out).
inline std::vector<float> used(const dnxnet::DSequence<float>& s, dnxnet::SCType sc) {
  std::vector<float> out;
  for (uint32_t t = 0; t < s.frames; ++t) {
    const auto f = download(s.frameData(sc, t), s.units);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace layertest
