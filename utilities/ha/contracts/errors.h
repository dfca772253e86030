// The error categories of the module and of the sibling components.
//
// Every error carries what the process knows of its origin: HaError records a
// stack trace where it is constructed, and describe_error() gives the type
// name and that trace for the debug entry of the monitor cycle.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace utilities::ha {

class HaError : public std::runtime_error {
 public:
  explicit HaError(const std::string& message);
  // Frames of the stack where the error was constructed, innermost first.
  const std::vector<std::string>& stack_trace() const noexcept { return stack_; }

 private:
  std::vector<std::string> stack_;
};

// An absent key that was read strictly. The message names the key.
class KeyError : public HaError {
 public:
  explicit KeyError(const std::string& key);
  // A lookup that says where the key was missing.
  KeyError(const std::string& key, const std::string& message);
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// A value of the wrong kind (a node id that is not a text, a list where a map
// is required).
class TypeError : public HaError {
 public:
  using HaError::HaError;
};

// A value of the right kind that cannot be used (a text that holds no whole
// number, an option given twice).
class ValueError : public HaError {
 public:
  using HaError::HaError;
};

// The database access layer's error for a failed database operation. Messages
// say what failed; they never hold a password.
class DBAPIError : public HaError {
 public:
  using HaError::HaError;
};
// The database could not be reached, or the connection broke.
class OperationalError : public DBAPIError {
 public:
  using DBAPIError::DBAPIError;
};
// A write reached a store that can only be read: this node's standby, which
// the store reads while the configured database is unreachable (see
// store::Database::standby_fallback). unreachable_since() is when the
// configured database was first found unreachable, in seconds since the epoch.
class ReadOnlyStoreError : public OperationalError {
 public:
  ReadOnlyStoreError(const std::string& message, double unreachable_since);
  double unreachable_since() const noexcept { return unreachable_since_; }

 private:
  double unreachable_since_;
};
// A statement was rejected (bad schema, bad statement).
class ProgrammingError : public DBAPIError {
 public:
  using DBAPIError::DBAPIError;
};
// A constraint was violated.
class IntegrityError : public DBAPIError {
 public:
  using DBAPIError::DBAPIError;
};
// Stored data could not be decoded (a record that is not a JSON map).
class DataError : public DBAPIError {
 public:
  using DBAPIError::DBAPIError;
};

// A step of replacing a file failed (creating the temporary file, writing,
// syncing, setting its bits, renaming it into place). The message names the
// path and the system's reason; error_number() is the errno value.
class FileWriteError : public HaError {
 public:
  FileWriteError(const std::string& message, int error_number);
  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

// What the process knows of an error's origin.
struct ErrorInfo {
  std::string type;                      // demangled type name
  std::string message;                   // what()
  std::vector<std::string> stack_trace;  // empty when none was captured
};

ErrorInfo describe_error(const std::exception& error);
// The error that is being handled now (call from inside a catch block).
ErrorInfo describe_current_error();

}  // namespace utilities::ha
