// The single translation unit that holds the compiled parts of Asio, its TLS layer and Beast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#if defined(KESTRO_ASIO_PATCHES) && !defined(KESTRO_ASIO_PATCHED_EPOLL_REACTOR)
#error "Asio's own epoll reactor was found before the patched copy (third_party/asio_patches)"
#endif
#if defined(KESTRO_ASIO_PATCHES) && !defined(KESTRO_ASIO_PATCHED_THREAD_INFO_BASE)
#error "Asio's own thread_info_base was found before the patched copy (third_party/asio_patches)"
#endif
