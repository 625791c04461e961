; Before the files are copied, into the program folder the installer has just made (or found):
; the options and the folder are checked, and a /PORT= another program holds is refused, before
; anything is changed. Then the folder's ACL, so that nothing can be put beside the program
; while it is installed. Then a reinstall or an upgrade stops the installed service and sets its
; program aside, and sets aside a configuration that an earlier version kept in the program
; folder; postinstall.nsh moves it to the data folder.
!include "${__FILEDIR__}\kestrin.nsh"
Call KestrinReadOptions
Call KestrinCheckPlace
!insertmacro KestrinOwnFolder "$INSTDIR" \
  "${KESTRIN_ADMINISTRATORS}:(OI)(CI)F ${KESTRIN_SYSTEM}:(OI)(CI)F ${KESTRIN_USERS}:(OI)(CI)RX"
!include "${__FILEDIR__}\replace_program.nsh"
IfFileExists "$INSTDIR\config\daemon.properties" 0 kestrin_no_config
  Delete "$INSTDIR\config\daemon.properties.kept"
  Rename "$INSTDIR\config\daemon.properties" "$INSTDIR\config\daemon.properties.kept"
kestrin_no_config:
