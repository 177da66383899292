// ReleaseGil: a scope that runs plain C++ without the interpreter lock.
//
// REQUIRES: the lock is held when the scope opens; nothing inside the scope touches the C API
// or a Python object (take what is needed out of Python objects first).
#pragma once

#include "binding/python.hpp"

namespace corvelin::py {

class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace corvelin::py
