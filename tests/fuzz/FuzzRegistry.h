#pragma once
// A registry segment of the fuzz run's own, removed when the run ends.

#include <unistd.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <string>

namespace pulsetide::fuzz {

class FuzzRegistry {
 public:
  explicit FuzzRegistry(const char* tag)
      : mName(std::string("pt_fuzz_") + tag + "_" + std::to_string(::getpid())) {
    boost::interprocess::shared_memory_object::remove(mName.c_str());
  }
  ~FuzzRegistry() { boost::interprocess::shared_memory_object::remove(mName.c_str()); }
  FuzzRegistry(const FuzzRegistry&) = delete;
  FuzzRegistry& operator=(const FuzzRegistry&) = delete;
  const char* Name() const { return mName.c_str(); }

 private:
  std::string mName;
};

}  // namespace pulsetide::fuzz
