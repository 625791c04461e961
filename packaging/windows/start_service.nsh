; The start, and the installation's verdict on it. Another program that holds the port $R8 is
; found before the start; then the service must reach RUNNING (it reports that once it listens;
; the wait is longer than its own retries of a port still taken) and answer on its port as a
; poller would be answered. Otherwise the installation ends with exit status 1, saying why.
${If} $R8 != ""
  StrCpy $0 $R8
  Call KestrinAskPort
  ${If} $1 != 0
    !insertmacro KestrinFail "Port $R8 is already in use by another program, so the service could not listen on it: free it, or choose another port with /PORT=."
  ${EndIf}
${EndIf}
nsExec::ExecToLog '"$SYSDIR\sc.exe" start kestrin-daemon'
Pop $0
StrCpy $R7 0
${Do}
  Call KestrinServiceState
  ${IfThen} $1 == 4 ${|} ${ExitDo} ${|}
  ${If} $1 == 1
  ${OrIf} $1 == 0
    !insertmacro KestrinFail "The service kestrin-daemon did not start (sc start: $0; exit code $2, service-specific code $3): see $R9\kestrin-daemon.log."
  ${EndIf}
  IntOp $R7 $R7 + 1
  ${If} $R7 >= 600
    !insertmacro KestrinFail "The service kestrin-daemon did not reach RUNNING within 5 minutes (state $1): see $R9\kestrin-daemon.log."
  ${EndIf}
  Sleep 500
${Loop}
${If} $R8 != ""
  StrCpy $R7 0
  ${Do}
    StrCpy $0 $R8
    Call KestrinAskPort
    ${IfThen} $1 == 1 ${|} ${ExitDo} ${|}
    IntOp $R7 $R7 + 1
    ${If} $R7 >= 20
      !insertmacro KestrinFail "The service kestrin-daemon runs but does not answer on port $R8: see $R9\kestrin-daemon.log."
    ${EndIf}
    Sleep 500
  ${Loop}
${EndIf}
