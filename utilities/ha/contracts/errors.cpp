/*
 * Turns exceptions into ErrorInfo records. The HaError constructor captures the stack while the
 * throwing frames still exist, and describe_error later copies that trace out. Errors outside the
 * HaError hierarchy yield a type and message but no trace.
 */
#include "utilities/ha/contracts/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace utilities::ha {

namespace {

std::vector<std::string> capture_stack() {
  void* frames[48];
  // At most 48 frames are recorded, so after the two skipped below a trace holds at most 46, and
  // deeper stacks lose their outermost callers.
  const int count = ::backtrace(frames, 48);
  std::vector<std::string> stack;
  if (count <= 0) return stack;
  // One malloc'd block holds the pointers and their texts, so a single free releases both.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  if (!symbols) return stack;
  // Frame 0 is capture_stack itself, frame 1 the HaError constructor.
  for (int i = 2; i < count; ++i) stack.emplace_back(symbols.get()[i]);
  return stack;
}

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  // A failed demangling falls back to the raw name.
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

HaError::HaError(const std::string& message)
    : std::runtime_error(message), stack_(capture_stack()) {}

KeyError::KeyError(const std::string& key) : HaError("missing key '" + key + "'"), key_(key) {}

KeyError::KeyError(const std::string& key, const std::string& message)
    : HaError(message), key_(key) {}

ReadOnlyStoreError::ReadOnlyStoreError(const std::string& message, double unreachable_since)
    : OperationalError(message), unreachable_since_(unreachable_since) {}

FileWriteError::FileWriteError(const std::string& message, int error_number)
    : HaError(message), error_number_(error_number) {}

ErrorInfo describe_error(const std::exception& error) {
  ErrorInfo info;
  // Through the reference, typeid gives the dynamic type, such as KeyError, not std::exception.
  info.type = demangle(typeid(error).name());
  info.message = error.what();
  if (const auto* ha = dynamic_cast<const HaError*>(&error)) info.stack_trace = ha->stack_trace();
  return info;
}

ErrorInfo describe_current_error() {
  try {
    // Outside a handler this bare throw calls std::terminate.
    throw;
  } catch (const std::exception& error) {
    return describe_error(error);
  } catch (...) {
    ErrorInfo info;
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.type = type ? demangle(type->name()) : "unknown";
    info.message = "an error that carries no message";
    return info;
  }
}

}  // namespace utilities::ha
