// The single translation unit that holds the compiled parts of fmt, as asio_impl.cpp does for
// Asio: our binaries carry them instead of loading the shared library. A program that takes the
// C++ runtime statically can then run with no shared C++ library, which would load the shared
// runtime again.
#include <fmt/format-inl.h>

// The templates fmt's headers declare as instantiated in the library.
FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
