/*
 * Converts between Python objects and native strings, integers, booleans and lists. Errors are
 * raised through the C API and rethrown as nb::python_error, so their Python type and message
 * reach the caller unchanged. raise_kind builds the shared TypeError wording. int_in_range is the
 * one range check on which both the index-style and int()-style integer readers end. to_str and
 * the set_if_present overloads go the other way, building output values; dumps_json formats
 * through the json module.
 */
#include "convert.hpp"

#include <limits>

namespace velmora::python {
namespace {

// Raises `type` with "<name> <detail>, not <type of value>".
[[noreturn]] void raise_kind(PyObject* type, const char* name, const char* detail,
                             nb::handle value) {
  // PyErr_Format sets the pending error, and throwing python_error carries it to Python. For
  // example, a float given for head reads "head must be an integer, not float".
  PyErr_Format(type, "%s %s, not %s", name, detail, Py_TYPE(value.ptr())->tp_name);
  throw nb::python_error();
}

// A Python int in T's range as T. Outside it: OverflowError naming the
// argument, with the value when it has at most 64 bits.
template <typename T> T int_in_range(nb::handle number, const char* name, const char* width) {
  int overflow = 0;
  // -1 is both a valid result and the error return, so PyErr_Occurred tells the two apart.
  const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    throw nb::python_error();
  }
  // The int does not fit in long long, so there is no value to print and the message omits it.
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError, "%s is outside the %s integer range", name, width);
    throw nb::python_error();
  }
  // For a 32-bit T, 3000000000 fits in long long but exceeds 2147483647, so the message ends with
  // ": 3000000000". For a 64-bit T this test is never true.
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, "%s is outside the %s integer range: %lld", name, width,
                 value);
    throw nb::python_error();
  }
  return static_cast<T>(value);
}

// Python's int() applied to anything but a float.
template <typename T> T converted_integer(nb::handle value, const char* name, const char* width) {
  // A float is refused up front because int() would silently truncate it, turning 2.5 into 2.
  if (PyFloat_Check(value.ptr())) {
    raise_kind(PyExc_TypeError, name, "must be an integer", value);
  }
  // bool is an int subclass, so True takes this path and becomes 1.
  if (PyLong_Check(value.ptr())) {
    return int_in_range<T>(value, name, width);
  }
  // PyNumber_Long returns a new reference. A str such as "12" converts to 12 as int("12") would. A
  // failure such as int("x") has its ValueError cleared and reported as a TypeError naming the
  // argument.
  const nb::object number = nb::steal(PyNumber_Long(value.ptr()));
  if (!number.is_valid()) {
    PyErr_Clear();
    raise_kind(PyExc_TypeError, name, "must be an integer", value);
  }
  return int_in_range<T>(number, name, width);
}

} // namespace

nb::str to_str(std::string_view text) {
  try {
    // nanobind decodes the bytes as UTF-8 when building the str.
    return nb::str(text.data(), text.size());
  } catch (const nb::builtin_exception&) {
    // The runtime words every failure as a conversion error, which would
    // leave as RuntimeError; a string that did not fit in memory is
    // MemoryError, still pending here.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
      // python_error captures the still-pending MemoryError, so Python sees MemoryError rather
      // than a wrapped conversion error.
      throw nb::python_error();
    }
    throw;
  }
}

nb::list to_str_list(const std::vector<std::string>& texts) {
  nb::list list;
  for (const std::string& text : texts) {
    list.append(to_str(text));
  }
  return list;
}

void set_if_present(nb::dict& dict, const char* key, const std::optional<std::string>& value) {
  if (value) {
    dict[key] = to_str(*value);
  }
}

void set_if_present(nb::dict& dict, const char* key, const std::optional<std::int32_t>& value) {
  if (value) {
    dict[key] = nb::int_(*value);
  }
}

void set_if_present(nb::dict& dict, const char* key, const std::optional<std::uint32_t>& value) {
  if (value) {
    dict[key] = nb::int_(*value);
  }
}

void set_if_present(nb::dict& dict, const char* key, const std::optional<bool>& value) {
  if (value) {
    dict[key] = nb::bool_(*value);
  }
}

std::string convert_str(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    raise_kind(PyExc_TypeError, name, "must be a str", value);
  }
  Py_ssize_t size = 0;
  // The size is taken from the API rather than from a terminator, so embedded NUL characters
  // survive into the returned std::string. The string copies the buffer, which the str object
  // owns.
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (text == nullptr) {
    // Only an encoding failure, such as a lone surrogate, becomes ValueError, with the encoding
    // error as its cause. Anything else, such as MemoryError, passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      throw nb::python_error();
    }
    nb::python_error cause;
    nb::raise_from(cause, PyExc_ValueError, "%s cannot be encoded as UTF-8", name);
  }
  return {text, static_cast<std::size_t>(size)};
}

bool convert_bool(nb::handle value, const char* name) {
  // Identity with the two singletons, so 1, 0 and other truthy objects are refused.
  if (value.ptr() == Py_True || value.ptr() == Py_False) {
    return value.ptr() == Py_True;
  }
  raise_kind(PyExc_TypeError, name, "must be True or False", value);
}

std::vector<std::string> convert_str_list(nb::handle value, const char* name) {
  // str and bytes are excluded although they are sequences, so "abc" is never taken as the three
  // names "a", "b" and "c".
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      !PySequence_Check(value.ptr())) {
    raise_kind(PyExc_TypeError, name, "must be a sequence of str", value);
  }
  std::vector<std::string> items;
  for (nb::handle item : nb::iter(value)) {
    // Checked before convert_str so the error names the item's type with the list-specific
    // wording, such as "must hold only str, not int".
    if (!PyUnicode_Check(item.ptr())) {
      raise_kind(PyExc_TypeError, name, "must hold only str", item);
    }
    items.push_back(convert_str(item, name));
  }
  return items;
}

std::int32_t index_int32(nb::handle value, const char* name) {
  if (PyFloat_Check(value.ptr())) {
    raise_kind(PyExc_TypeError, name, "must be an integer", value);
  }
  // PyNumber_Index accepts any object with __index__, including True, which becomes 1. Its own
  // error is cleared so the message matches the other integer readers.
  const nb::object number = nb::steal(PyNumber_Index(value.ptr()));
  if (!number.is_valid()) {
    PyErr_Clear();
    raise_kind(PyExc_TypeError, name, "must be an integer", value);
  }
  return int_in_range<std::int32_t>(number, name, "32-bit");
}

std::int32_t convert_int32(nb::handle value, const char* name) {
  return converted_integer<std::int32_t>(value, name, "32-bit");
}

std::int64_t convert_int64(nb::handle value, const char* name) {
  return converted_integer<std::int64_t>(value, name, "64-bit");
}

std::string dumps_json(nb::handle value, bool indent) {
  using namespace nb::literals;
  // json is looked up on every call.
  nb::object dumps = nb::module_::import_("json").attr("dumps");
  // ensure_ascii=False keeps non-ASCII characters as they are.
  nb::object text = indent ? dumps(value, "ensure_ascii"_a = false, "indent"_a = 2)
                           : dumps(value, "ensure_ascii"_a = false);
  // The result is read back through convert_str, so a lone surrogate inside the data surfaces here
  // as ValueError.
  return convert_str(text, "json.dumps result");
}

} // namespace velmora::python
