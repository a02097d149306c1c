#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mil/Tensor.h"

namespace coreml::mil {

// A declared type: tensor<dtype, [dims]>, a scalar dtype, state<tensor<…>>, or a list or
// tuple (kept only as text, for parameters this runtime passes through).
struct TypeSpec {
  enum class Kind { tensor, scalar, state, other };
  Kind kind = Kind::tensor;
  DType dtype = DType::fp32;
  // -1 for a dimension that is not fixed ("?" or a symbol).
  Shape dims;
  bool rankKnown = true;
};

struct Expr {
  enum class Kind { ref, literal, list, blob, dict };
  Kind kind = Kind::literal;
  std::string name;         // ref: the variable name
  Tensor value;             // literal (one value when written once for a larger `type`)
  std::vector<Expr> items;  // list (and dict as key, value pairs)
  TypeSpec type;            // literal or blob: the declared type
  std::string blobPath;     // blob
  std::uint64_t blobOffset = 0;
};

struct Block;

struct Statement {
  std::vector<std::pair<std::string, TypeSpec>> outputs;
  std::string op;
  std::vector<std::pair<std::string, Expr>> args;
  std::map<std::string, Expr> attributes;
  // The nested blocks of control flow (cond: then, else; while_loop: condition, body).
  std::vector<Block> blocks;
  int line = 0;
};

// A nested block: values it receives, its statements and the values it yields.
struct Block {
  std::string name;
  std::vector<std::pair<std::string, TypeSpec>> inputs;
  std::vector<Statement> statements;
  std::vector<std::string> outputs;
  int line = 0;
};

struct Function {
  std::string name;
  std::string opset;
  std::vector<std::pair<std::string, TypeSpec>> inputs;
  std::map<std::string, Expr> attributes;
  std::vector<Statement> statements;
  std::vector<std::string> outputs;
};

struct Program {
  std::string version;
  std::map<std::string, Expr> attributes;
  std::vector<Function> functions;
  const Function* function(const std::string& name) const;
};

}  // namespace coreml::mil
