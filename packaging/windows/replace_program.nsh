; Before the files are copied, on a reinstall or an upgrade: stops the installed service and
; waits (up to 30 s) until it has stopped, then sets its program aside as kestrin-daemon.exe.old
; instead of deleting it, so that the machine is never left without a program: postinstall.nsh
; deletes the old one once the new one is in place, or puts it back. A service that does not
; stop ends the installation with nothing replaced.
Call KestrinServiceState
${If} $1 != 0
${AndIf} $1 != 1
  nsExec::ExecToLog '"$SYSDIR\sc.exe" stop kestrin-daemon'
  Pop $0
  StrCpy $R7 0
  ${Do}
    Sleep 500
    Call KestrinServiceState
    ${IfThen} $1 == 1 ${|} ${ExitDo} ${|}
    IntOp $R7 $R7 + 1
    ${If} $R7 >= 60
      !insertmacro KestrinFail "The installed service kestrin-daemon did not stop within 30 s (state $1): nothing was replaced."
    ${EndIf}
  ${Loop}
${EndIf}
${If} ${FileExists} "$INSTDIR\kestrin-daemon.exe"
  Delete "$INSTDIR\kestrin-daemon.exe.old"
  ClearErrors
  Rename "$INSTDIR\kestrin-daemon.exe" "$INSTDIR\kestrin-daemon.exe.old"
  ${If} ${Errors}
    !insertmacro KestrinFail "$INSTDIR\kestrin-daemon.exe could not be set aside for the new program: nothing was replaced."
  ${EndIf}
${EndIf}
