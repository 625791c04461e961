#pragma once
// TCP option numbers of the system's ws2ipdef.h that some SDK headers lack (the mingw-w64 of
// Debian 12 among them). Windows has had TCP_MAXRT since Vista and TCP_KEEPCNT since Windows 10
// 1703.
#include <winsock2.h>
#include <ws2tcpip.h>

#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
