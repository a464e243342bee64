#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "http/WebModule.h"
#include "rtl/Mutex.h"

namespace http {

// At most 32 module instances, made from the module class when needed and kept for later requests.
class ModulePool {
 public:
  static constexpr std::size_t kMaxInstances = 32;

  explicit ModulePool(WebModuleClass moduleClass) : moduleClass_(moduleClass) {
    idle_.reserve(kMaxInstances);
  }

  // Gives the instance back to the pool when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(ModulePool* pool, std::unique_ptr<WebModule> module) : pool_(pool), module_(std::move(module)) {}
    ~Lease() {
      if (module_) pool_->GiveBack(std::move(module_));
    }
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    explicit operator bool() const { return bool(module_); }
    WebModule& operator*() const { return *module_; }

   private:
    ModulePool* pool_ = nullptr;
    std::unique_ptr<WebModule> module_;
  };

  // An idle instance, a new one while fewer than 32 exist, or an empty lease when all 32 are busy.
  // Throws whatever making an instance throws.
  Lease Take() EXCLUDES(mutex_);

 private:
  void GiveBack(std::unique_ptr<WebModule> module) EXCLUDES(mutex_);

  const WebModuleClass moduleClass_;
  rtl::Mutex mutex_;
  std::vector<std::unique_ptr<WebModule>> idle_ GUARDED_BY(mutex_);
  std::size_t made_ GUARDED_BY(mutex_) = 0;
};

}  // namespace http
