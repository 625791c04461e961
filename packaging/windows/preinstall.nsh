; Before the files are copied, into the program folder the installer has just made (or found):
; the options and the folder are checked, and a /PORT= another program holds is refused, before
; anything is changed. Then the folder's ACL, so that nothing can be put beside the program
; while it is installed. Then a reinstall or an upgrade stops the installed service and sets its
; program aside, and sets aside a configuration that an earlier version kept in the program
; folder; postinstall.nsh moves it to the data folder.
!include "${__FILEDIR__}\kestrin.nsh"
Call KestrinReadOptions
; The installer makes the folder its own, everything in it included (KestrinOwnFolder): a folder
; that holds anything an earlier install did not put there is refused (/D=D:\Apps, /D=D:\).
StrCpy $0 "folder"
StrCpy $1 $INSTDIR
Call KestrinSetup
${If} $0 != 0
  !insertmacro KestrinRefuseOption "/D=: $1 Nothing was changed."
${EndIf}
!insertmacro KestrinDataFolder $R9
StrCpy $KestrinDataExisted 0
${IfThen} ${FileExists} "$R9\*.*" ${|} StrCpy $KestrinDataExisted 1 ${|}
; Whether this run replaces an install, which an install that fails puts back (postinstall.nsh).
Call KestrinServiceState
StrCpy $KestrinEarlier 0
${If} $1 != 0
${OrIf} ${FileExists} "$INSTDIR\kestrin-daemon.exe"
  StrCpy $KestrinEarlier 1
${EndIf}
${If} $KestrinPort != ""
  ; The port the installed service serves is its own: it is not asked while the service holds it.
  StrCpy $0 "$R9\config\daemon.properties"
  ${IfNot} ${FileExists} $0
    StrCpy $0 "$INSTDIR\config\daemon.properties"
  ${EndIf}
  Call KestrinConfiguredPort
  ${If} $1 != ""
    StrCpy $0 "port"
    Call KestrinSetup
    ${IfThen} $0 != 0 ${|} StrCpy $1 "" ${|}
  ${EndIf}
  ${If} $KestrinEarlier == 0
  ${OrIf} $1 != $KestrinPort
    StrCpy $0 "port-free"
    StrCpy $1 $KestrinPort
    Call KestrinSetup
    ${If} $0 != 0
      !insertmacro KestrinRefuseOption "/PORT=: $1 Nothing was changed."
    ${EndIf}
  ${EndIf}
${EndIf}
!insertmacro KestrinOwnFolder "$INSTDIR" \
  "${KESTRIN_ADMINISTRATORS}:(OI)(CI)F ${KESTRIN_SYSTEM}:(OI)(CI)F ${KESTRIN_USERS}:(OI)(CI)RX"
!include "${__FILEDIR__}\replace_program.nsh"
IfFileExists "$INSTDIR\config\daemon.properties" 0 kestrin_no_config
  Delete "$INSTDIR\config\daemon.properties.kept"
  Rename "$INSTDIR\config\daemon.properties" "$INSTDIR\config\daemon.properties.kept"
kestrin_no_config:
