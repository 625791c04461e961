; An installation that fails once the service is registered (a setting of the service that does
; not take, a firewall rule netsh refuses) is undone before it ends. One that replaced an install
; puts the earlier program and configuration back and starts the service again, on its port; a
; first install removes what it made: the service, the event source, its entry in the list of
; installed programs, the program folder and, where this run made it, the data folder.
Var /GLOBAL KestrinEarlier
Var /GLOBAL KestrinDataExisted

Function KestrinUndoInstall
  Push $0
  ${If} ${FileExists} "$R9\config\daemon.properties.before"
    Delete "$R9\config\daemon.properties"
    Rename "$R9\config\daemon.properties.before" "$R9\config\daemon.properties"
  ${EndIf}
  ${If} $KestrinEarlier == 1
    ${If} ${FileExists} "$INSTDIR\kestrin-daemon.exe.old"
      Delete "$INSTDIR\kestrin-daemon.exe"
      Rename "$INSTDIR\kestrin-daemon.exe.old" "$INSTDIR\kestrin-daemon.exe"
    ${EndIf}
    nsExec::ExecToLog '"$SYSDIR\sc.exe" start kestrin-daemon'
    Pop $0
    DetailPrint "The earlier install was put back."
  ${Else}
    nsExec::ExecToLog '"$SYSDIR\sc.exe" delete kestrin-daemon'
    Pop $0
    DeleteRegKey HKLM "SYSTEM\CurrentControlSet\Services\EventLog\Application\Kestrin daemon"
    DeleteRegKey HKLM "${KESTRIN_UNINSTALL_KEY}"
    DeleteRegKey HKLM "${KESTRIN_INSTALL_KEY}"
    ${If} $KestrinDataExisted == 0
      RMDir /r "$R9"
    ${EndIf}
    ; The folder was new, empty or an earlier install's (install_folder.nsh).
    SetOutPath "$TEMP"
    RMDir /r "$INSTDIR"
    DetailPrint "What this installation made was removed."
  ${EndIf}
  Pop $0
FunctionEnd

; The text on the stack up to its first line break.
Function KestrinFirstLine
  Exch $0
  Push $1
  Push $2
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 1 $1
    ${If} $2 == ""
    ${OrIf} $2 == "$\r"
    ${OrIf} $2 == "$\n"
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $0 $0 $1
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
