/*
 * Lends pooled module instances: Take reserves a slot in made_ under the lock, builds the instance
 * outside it, and frees the slot if building throws.
 */
#include "http/ModulePool.h"

namespace http {

ModulePool::Lease ModulePool::Take() {
  {
    rtl::MutexLock lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<WebModule> module = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(module));
    }
    if (made_ == kMaxInstances) return {};
    ++made_;
  }
  try {
    return Lease(this, moduleClass_());
  } catch (...) {
    rtl::MutexLock lock(mutex_);
    --made_;
    throw;
  }
}

void ModulePool::GiveBack(std::unique_ptr<WebModule> module) {
  rtl::MutexLock lock(mutex_);
  idle_.push_back(std::move(module));
}

}  // namespace http
