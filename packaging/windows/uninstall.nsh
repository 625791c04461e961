; Before the installed files are deleted: the service is stopped and removed, then the firewall
; rule and the files the service wrote (its log, a configuration set aside by an interrupted
; upgrade).
!define KESTRIN_STOP_STEP uninstall
!include "${__FILEDIR__}\stop_service.nsh"
nsExec::ExecToLog '"$SYSDIR\sc.exe" delete kestrin-daemon'
Pop $0
nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="Kestrin daemon"'
Pop $0
Delete "$INSTDIR\kestrin-daemon.log"
Delete "$INSTDIR\config\daemon.properties.kept"
