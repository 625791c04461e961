; Before the installed files are deleted: the service is stopped and removed (its Parameters key
; with it), then the firewall rule, the event source, the data folder with the configuration and the log, and what
; an earlier version or an interrupted upgrade left in the program folder.
!include "${__FILEDIR__}\kestrin.nsh"
!define KESTRIN_STOP_STEP uninstall
!include "${__FILEDIR__}\stop_service.nsh"
nsExec::ExecToLog '"$SYSDIR\sc.exe" delete kestrin-daemon'
Pop $0
nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="Kestrin daemon"'
Pop $0
DeleteRegKey HKLM "SYSTEM\CurrentControlSet\Services\EventLog\Application\Kestrin daemon"
ReadEnvStr $R9 PROGRAMDATA
StrCmp $R9 "" kestrin_no_data_folder
  RMDir /r "$R9\Kestrin daemon"
kestrin_no_data_folder:
Delete "$INSTDIR\kestrin-daemon.log"
Delete "$INSTDIR\config\daemon.properties.kept"
Delete "$INSTDIR\kestrin-daemon.exe.old"
