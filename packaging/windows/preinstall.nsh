; Before the files are copied. A reinstall or an upgrade first stops the installed service, so
; that its program can be replaced, and sets the installed configuration aside, so that an
; edited port survives; postinstall.nsh puts it back.
!define KESTRIN_STOP_STEP install
!include "${__FILEDIR__}\stop_service.nsh"
IfFileExists "$INSTDIR\config\daemon.properties" 0 kestrin_no_config
  Delete "$INSTDIR\config\daemon.properties.kept"
  Rename "$INSTDIR\config\daemon.properties" "$INSTDIR\config\daemon.properties.kept"
kestrin_no_config:
