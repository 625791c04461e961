; After the files are copied: the kept configuration replaces the shipped one, then the service,
; its recovery, the firewall rule, and the start.
IfFileExists "$INSTDIR\config\daemon.properties.kept" 0 kestrin_shipped_config
  Delete "$INSTDIR\config\daemon.properties"
  Rename "$INSTDIR\config\daemon.properties.kept" "$INSTDIR\config\daemon.properties"
kestrin_shipped_config:

; Created on a first install. On a reinstall it exists and is pointed at this folder; where sc
; cannot change a service (Wine's has no "config"), it is created again.
nsExec::ExecToLog '"$SYSDIR\sc.exe" create kestrin-daemon binPath= "\"$INSTDIR\kestrin-daemon.exe\"" start= auto DisplayName= "Kestrin daemon"'
Pop $0
StrCmp $0 "0" kestrin_service_registered
  nsExec::ExecToLog '"$SYSDIR\sc.exe" config kestrin-daemon binPath= "\"$INSTDIR\kestrin-daemon.exe\"" start= auto DisplayName= "Kestrin daemon"'
  Pop $0
  StrCmp $0 "0" kestrin_service_registered
  nsExec::ExecToLog '"$SYSDIR\sc.exe" delete kestrin-daemon'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\sc.exe" create kestrin-daemon binPath= "\"$INSTDIR\kestrin-daemon.exe\"" start= auto DisplayName= "Kestrin daemon"'
  Pop $0
  StrCmp $0 "0" kestrin_service_registered
  MessageBox MB_OK|MB_ICONSTOP "The service kestrin-daemon could not be registered (sc: $0)." /SD IDOK
  SetErrorLevel 1
  Abort
kestrin_service_registered:
nsExec::ExecToLog '"$SYSDIR\sc.exe" description kestrin-daemon "Answers HTTP polls on the port of config\daemon.properties with its identification string."'
Pop $0
; Restarted 5 s after it ends, whether it crashed or stopped with an exit code of its own (a
; port in use at boot, say); the count of failures starts again after a day.
nsExec::ExecToLog '"$SYSDIR\sc.exe" failure kestrin-daemon reset= 86400 actions= restart/5000/restart/5000/restart/5000'
Pop $0
nsExec::ExecToLog '"$SYSDIR\sc.exe" failureflag kestrin-daemon 1'
Pop $0

; Without an inbound rule, remote pollers time out while local ones are answered. The rule is
; for the program, not a port, so a changed port needs no new rule; a reinstall replaces it.
nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="Kestrin daemon"'
Pop $0
nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="Kestrin daemon" dir=in action=allow program="$INSTDIR\kestrin-daemon.exe" enable=yes'
Pop $0

nsExec::ExecToLog '"$SYSDIR\sc.exe" start kestrin-daemon'
Pop $0
