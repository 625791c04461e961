; An installation that fails once the service is registered (a setting of the service that does
; not take, a firewall rule netsh refuses) is undone before it ends. One that replaced an install
; puts the earlier program and configuration back and starts the service again, on its port; a
; first install removes what it made: the service, the event source, its entry in the list of
; installed programs, its files in the program folder and, where this run made it, the data
; folder (KestrinEarlier and KestrinDataExisted, from KestrinCheckPlace).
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
    ; What it put in the program folder, and the folder where nothing else is left in it.
    SetOutPath "$TEMP"
    Delete "$INSTDIR\kestrin-daemon.exe"
    Delete "$INSTDIR\README.md"
    Delete "$INSTDIR\LICENSE"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR\config"
    RMDir "$INSTDIR"
    DetailPrint "What this installation made was removed."
  ${EndIf}
  Pop $0
FunctionEnd
