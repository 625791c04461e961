; Stops the service kestrin-daemon, if there is one, and waits (up to 30 s) until its program
; can be deleted, which Windows refuses while the program runs. Deletes the program. The
; includer defines KESTRIN_STOP_STEP, a word that keeps the labels of each use apart.
nsExec::ExecToLog '"$SYSDIR\sc.exe" stop kestrin-daemon'
Pop $0
StrCpy $1 0
kestrin_stop_wait_${KESTRIN_STOP_STEP}:
  ClearErrors
  Delete "$INSTDIR\kestrin-daemon.exe"
  IfErrors 0 kestrin_stop_done_${KESTRIN_STOP_STEP}
  IntOp $1 $1 + 1
  IntCmp $1 60 kestrin_stop_done_${KESTRIN_STOP_STEP}
  Sleep 500
  Goto kestrin_stop_wait_${KESTRIN_STOP_STEP}
kestrin_stop_done_${KESTRIN_STOP_STEP}:
!undef KESTRIN_STOP_STEP
