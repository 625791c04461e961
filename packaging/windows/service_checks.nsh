; What the installer checks of the service it started, through the system's own calls (no
; program's output to parse, in whatever language the system speaks).

; The state of the service kestrin-daemon into $1 (1 stopped, 2 start pending, 4 running; 0
; where it cannot be queried), its exit code into $2 and its service-specific exit code into $3.
Function KestrinServiceState
  Push $4
  Push $5
  Push $6
  StrCpy $1 0
  StrCpy $2 0
  StrCpy $3 0
  ; SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS.
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r4'
  ${If} $4 P<> 0
    System::Call 'advapi32::OpenServiceW(p r4, w "kestrin-daemon", i 4) p .r5'
    ${If} $5 P<> 0
      ; SERVICE_STATUS: type, state, controls, exit code, service-specific code, checkpoint, hint.
      System::Call '*(i, i, i, i, i, i, i) p .r6'
      System::Call 'advapi32::QueryServiceStatus(p r5, p r6) i .r1'
      ${If} $1 != 0
        System::Call '*$6(i, i .r1, i, i .r2, i .r3)'
      ${EndIf}
      System::Free $6
      System::Call 'advapi32::CloseServiceHandle(p r5)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r4)'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
FunctionEnd

; Asks 127.0.0.1 on port $0 once, as a poller does: $1 is 1 where the answer is this daemon's
; (status 200, the identification string as its body), 2 where something else took the
; connection, 0 where nothing listens. Reads wait up to 5 s; the answer is read up to 1023 bytes,
; which its own is well within, so that it fits an installer variable.
Function KestrinAskPort
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  StrCpy $1 0
  System::Alloc 1024
  Pop $2
  ; Winsock 2.2; AF_INET, SOCK_STREAM, IPPROTO_TCP.
  System::Call 'ws2_32::WSAStartup(i 0x0202, p r2) i .r3'
  System::Call 'ws2_32::socket(i 2, i 1, i 6) p .r3'
  ${If} $3 P<> -1
    ; SO_RCVTIMEO and SO_SNDTIMEO at SOL_SOCKET: 5 s.
    System::Call '*(i 5000) p .r4'
    System::Call 'ws2_32::setsockopt(p r3, i 0xffff, i 0x1006, p r4, i 4)'
    System::Call 'ws2_32::setsockopt(p r3, i 0xffff, i 0x1005, p r4, i 4)'
    System::Free $4
    ; sockaddr_in for 127.0.0.1 (its address and port in network byte order).
    System::Call 'ws2_32::htons(i r0) i .r5'
    System::Call '*(&i2 2, &i2 r5, i 0x0100007F, &i8 0) p .r4'
    System::Call 'ws2_32::connect(p r3, p r4, i 16) i .r5'
    System::Free $4
    ${If} $5 == 0
      StrCpy $1 2
      StrCpy $6 "GET / HTTP/1.1$\r$\nHost: 127.0.0.1$\r$\nConnection: close$\r$\n$\r$\n"
      StrLen $7 $6
      System::Call 'ws2_32::send(p r3, m r6, i r7, i 0) i .r5'
      ; The whole answer, until the daemon closes the connection.
      StrCpy $6 0
      ${Do}
        IntOp $7 1023 - $6
        ${IfThen} $7 <= 0 ${|} ${ExitDo} ${|}
        IntPtrOp $8 $2 + $6
        System::Call 'ws2_32::recv(p r3, p r8, i r7, i 0) i .r5'
        ${IfThen} $5 <= 0 ${|} ${ExitDo} ${|}
        IntOp $6 $6 + $5
      ${Loop}
      IntPtrOp $8 $2 + $6
      System::Call '*$8(&i1 0)'
      System::Call '*$2(&m1024 .r7)'
      StrCpy $8 $7 17
      StrCpy $5 $7 "" -32
      ${If} $8 S== "HTTP/1.1 200 OK$\r$\n"
      ${AndIf} $5 S== "${KESTRIN_IDENTIFICATION}"
        StrCpy $1 1
      ${EndIf}
    ${EndIf}
    System::Call 'ws2_32::closesocket(p r3)'
  ${EndIf}
  System::Call 'ws2_32::WSACleanup()'
  System::Free $2
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
FunctionEnd
