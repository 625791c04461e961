; After the files are copied: the data folder with the configuration and the log, the service
; under its own account, its recovery, the firewall rule, and the start.
!include "${__FILEDIR__}\kestrin.nsh"
!insertmacro KestrinDataFolder $R9

; The entry in the list of installed programs, beyond what the standard installer writes: the
; program's own icon comes from CPACK_NSIS_INSTALLED_ICON_NAME; here the removal a deployment
; tool runs, and no Change or Repair button, as there is nothing to change.
WriteRegStr HKLM "${KESTRIN_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
WriteRegDWORD HKLM "${KESTRIN_UNINSTALL_KEY}" "NoModify" 1
WriteRegDWORD HKLM "${KESTRIN_UNINSTALL_KEY}" "NoRepair" 1

; The new program in place of the one replace_program.nsh set aside; where it could not be
; written, the old one goes back and runs again.
${IfNot} ${FileExists} "$INSTDIR\kestrin-daemon.exe"
  Rename "$INSTDIR\kestrin-daemon.exe.old" "$INSTDIR\kestrin-daemon.exe"
  nsExec::ExecToLog '"$SYSDIR\sc.exe" start kestrin-daemon'
  Pop $0
  !insertmacro KestrinFail "The new program could not be written to $INSTDIR."
${EndIf}

; The data folder: Administrators and SYSTEM only, until the service's own grants below.
CreateDirectory "$R9\config"
!insertmacro KestrinOwnFolder "$R9" "${KESTRIN_ADMINISTRATORS}:(OI)(CI)F ${KESTRIN_SYSTEM}:(OI)(CI)F"

; The configuration: one already in the data folder stays as it is; else one an earlier version
; kept in the program folder (set aside by preinstall.nsh) moves there; else the shipped one.
; The program folder keeps no configuration of its own, so there is one file to edit.
IfFileExists "$R9\config\daemon.properties" kestrin_config_placed
IfFileExists "$INSTDIR\config\daemon.properties.kept" 0 kestrin_shipped_config
  CopyFiles /SILENT "$INSTDIR\config\daemon.properties.kept" "$R9\config\daemon.properties"
  Goto kestrin_config_placed
kestrin_shipped_config:
  CopyFiles /SILENT "$INSTDIR\config\daemon.properties" "$R9\config\daemon.properties"
kestrin_config_placed:
${IfNot} ${FileExists} "$R9\config\daemon.properties"
  !insertmacro KestrinFail "The configuration could not be put in $R9\config."
${EndIf}
Delete "$INSTDIR\config\daemon.properties.kept"
Delete "$INSTDIR\config\daemon.properties"
RMDir "$INSTDIR\config"

; /PORT= writes the configuration, in plain ASCII: a byte-order mark, as some editors add, would
; become part of the first key and hide the port. $R8 is the port the service will listen on,
; where the configuration gives it as a number.
${If} $KestrinPort != ""
  ; The configuration it replaces, for an install that fails to put back.
  Delete "$R9\config\daemon.properties.before"
  ${If} ${FileExists} "$R9\config\daemon.properties"
    CopyFiles /SILENT "$R9\config\daemon.properties" "$R9\config\daemon.properties.before"
  ${EndIf}
  ClearErrors
  FileOpen $0 "$R9\config\daemon.properties" w
  FileWrite $0 "port=$KestrinPort$\r$\n"
  FileClose $0
  ${If} ${Errors}
    !insertmacro KestrinFail "The configuration $R9\config\daemon.properties could not be written."
  ${EndIf}
${EndIf}
StrCpy $0 "$R9\config\daemon.properties"
Call KestrinConfiguredPort
StrCpy $R8 $1

; The log: the one an earlier version wrote beside the program goes on in the data folder.
IfFileExists "$R9\kestrin-daemon.log" kestrin_log_placed
IfFileExists "$INSTDIR\kestrin-daemon.log" 0 kestrin_new_log
  CopyFiles /SILENT "$INSTDIR\kestrin-daemon.log" "$R9\kestrin-daemon.log"
  Goto kestrin_log_placed
kestrin_new_log:
  FileOpen $0 "$R9\kestrin-daemon.log" w
  FileClose $0
kestrin_log_placed:
Delete "$INSTDIR\kestrin-daemon.log"

; Created on a first install. On a reinstall it exists and is pointed at this folder; where sc
; cannot change a service (Wine's has no "config"), it is created again. The path is stored in
; quotes, so that a space in it cannot be read as the end of the program's name. The account
; is the service's virtual account: no password, and rights of its own that nothing else has.
!define KESTRIN_SERVICE_SETTINGS \
  'binPath= "\"$INSTDIR\kestrin-daemon.exe\"" start= auto DisplayName= "Kestrin daemon" obj= "${KESTRIN_SERVICE_ACCOUNT}"'
StrCpy $R7 0
kestrin_service_register:
nsExec::ExecToLog '"$SYSDIR\sc.exe" create kestrin-daemon ${KESTRIN_SERVICE_SETTINGS}'
Pop $0
StrCmp $0 "0" kestrin_service_registered
  nsExec::ExecToLog '"$SYSDIR\sc.exe" config kestrin-daemon ${KESTRIN_SERVICE_SETTINGS}'
  Pop $0
  StrCmp $0 "0" kestrin_service_registered
  nsExec::ExecToLog '"$SYSDIR\sc.exe" delete kestrin-daemon'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\sc.exe" create kestrin-daemon ${KESTRIN_SERVICE_SETTINGS}'
  Pop $0
  StrCmp $0 "0" kestrin_service_registered
  ; The service removed before is still there while a program holds it open (the Services
  ; console, a monitoring agent, or its own process that is still ending after its stop): it
  ; goes once that program lets go. sc says so with 1072 (marked for deletion) or 1073 (still
  ; exists); Wine's sc exits with 1 whatever the error.
  StrCmp $0 "1072" kestrin_service_retry
  StrCmp $0 "1073" kestrin_service_retry
  StrCmp $0 "1" kestrin_service_retry kestrin_service_failed
kestrin_service_retry:
  IntOp $R7 $R7 + 1
  IntCmp $R7 60 kestrin_service_failed
  Sleep 1000
  Goto kestrin_service_register
kestrin_service_failed:
  !insertmacro KestrinFail "The service kestrin-daemon could not be registered (sc: $0)."
kestrin_service_registered:
!undef KESTRIN_SERVICE_SETTINGS
nsExec::ExecToLog '"$SYSDIR\sc.exe" description kestrin-daemon "Answers HTTP polls on the port of config\daemon.properties with its identification string."'
Pop $0
; The service's SID restricts what its process may write to what grants that SID, and of the
; privileges of its account it keeps only the one every process needs (passing through folders
; it has no rights on). Binding a port needs none.
; Each setting must take: one that does not undoes the installation (KestrinMustSet).
!insertmacro KestrinMustSet '"$SYSDIR\sc.exe" sidtype kestrin-daemon restricted'
!insertmacro KestrinMustSet '"$SYSDIR\sc.exe" privs kestrin-daemon SeChangeNotifyPrivilege'
; Where the service finds its configuration and writes its log.
WriteRegStr HKLM "SYSTEM\CurrentControlSet\Services\kestrin-daemon\Parameters" "DataFolder" "$R9"
; The Application log's event source, whose messages the program holds; 7: errors, warnings
; and information.
WriteRegStr HKLM "SYSTEM\CurrentControlSet\Services\EventLog\Application\Kestrin daemon" "EventMessageFile" "$INSTDIR\kestrin-daemon.exe"
WriteRegDWORD HKLM "SYSTEM\CurrentControlSet\Services\EventLog\Application\Kestrin daemon" "TypesSupported" 7

; The service's own grants, now that its account exists: it may run its program and read its
; configuration; in the data folder itself it may add files and change the files it holds (the
; log, and the log renamed aside at its size limit), not the config folder's. Nothing else.
!insertmacro KestrinMustRun '"$SYSDIR\icacls.exe" "$INSTDIR" /grant "${KESTRIN_SERVICE_ACCOUNT}:(OI)(CI)RX" /C /Q'
!insertmacro KestrinMustRun '"$SYSDIR\icacls.exe" "$R9" /grant "${KESTRIN_SERVICE_ACCOUNT}:RX" "${KESTRIN_SERVICE_ACCOUNT}:(WD)" "${KESTRIN_SERVICE_ACCOUNT}:(OI)(IO)(NP)M" /C /Q'
!insertmacro KestrinMustRun '"$SYSDIR\icacls.exe" "$R9\config" /grant "${KESTRIN_SERVICE_ACCOUNT}:(OI)(CI)RX" /C /Q'

; Restarted after it ends, whether it crashed or stopped with an exit code of its own (a port
; still taken after the bind's own retries, say): after 5 s, then 60 s, then every 5 minutes, so
; a failure that persists does not restart it without pause; the count of failures starts again
; after a day.
!insertmacro KestrinMustSet '"$SYSDIR\sc.exe" failure kestrin-daemon reset= 86400 actions= restart/5000/restart/60000/restart/300000'
!insertmacro KestrinMustSet '"$SYSDIR\sc.exe" failureflag kestrin-daemon 1'

; Without an inbound rule, remote pollers time out while local ones are answered.
!include "${__FILEDIR__}\firewall.nsh"

!include "${__FILEDIR__}\start_service.nsh"
Delete "$INSTDIR\kestrin-daemon.exe.old"
Delete "$R9\config\daemon.properties.before"
