; At the installer's global scope (included through CPACK_NSIS_DEFINES, which also defines
; KESTRIN_IDENTIFICATION, KESTRIN_INSTALL_KEY, KESTRIN_UNINSTALL_KEY and KESTRIN_SETUP_EXE): what
; the steps in its section call.
!include LogicLib.nsh
!include FileFunc.nsh

; An upgrade without /D= goes where the last install went, /D= or not: the standard installer
; writes $INSTDIR to this key's default value.
InstallDirRegKey HKLM "${KESTRIN_INSTALL_KEY}" ""

!include "${__FILEDIR__}\failure.nsh"
!include "${__FILEDIR__}\kestrin.nsh"
!include "${__FILEDIR__}\options.nsh"
!include "${__FILEDIR__}\service_checks.nsh"
!include "${__FILEDIR__}\setup_checks.nsh"
!include "${__FILEDIR__}\undo.nsh"
