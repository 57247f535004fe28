; The Windows installer: Pulsetide.clap into %COMMONPROGRAMFILES%\CLAP and the Pulsetide.vst3
; bundle into %COMMONPROGRAMFILES%\VST3, each a component the user may leave out, with an
; uninstaller registered in the list of installed programs.
;
; tools/package.sh builds it with makensis and these definitions:
;   VERSION         the modules' version, e.g. 1.1.0
;   OUTFILE         the installer to write
;   LICENSE_FILE    the licence text shown before anything is installed
;   CLAP_FILE       the Windows Pulsetide.clap
;   VST3_INSTALL    a generated script that installs each file of the bundle (File commands)
;   VST3_UNINSTALL  a generated script that deletes exactly those files and then their folders
;
; Command line: /S installs silently; /NOCLAP or /NOVST3 leaves that format out (also in silent
; mode). The uninstaller removes what the installs recorded, and folders only when an install
; created them and they are empty again; "uninstall.exe /S" runs silently.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define PRODUCT "Pulsetide"
!define PUBLISHER "Velloran"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT} ${VERSION}"
Caption "${PRODUCT} ${VERSION} Setup"
BrandingText "${PUBLISHER}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) ${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE ComponentsLeave
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Records under the uninstall key, as the value named, that this install creates the folder, so
; that the uninstaller removes it again (and leaves alone a folder that was there before).
!macro RecordCreatedFolder folder value
  ${IfNot} ${FileExists} "${folder}\*.*"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "${value}" 1
  ${EndIf}
!macroend

Section "CLAP plug-in (Pulsetide.clap)" SecClap
  !insertmacro RecordCreatedFolder "$COMMONFILES64\CLAP" "CreatedClapFolder"
  SetOutPath "$COMMONFILES64\CLAP"
  File "${CLAP_FILE}"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "InstalledClap" 1
SectionEnd

Section "VST3 plug-in (Pulsetide.vst3)" SecVst3
  !insertmacro RecordCreatedFolder "$COMMONFILES64\VST3" "CreatedVst3Folder"
  !include "${VST3_INSTALL}"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "InstalledVst3" 1
SectionEnd

; Always last: the uninstaller and its entry in the list of installed programs.
Section "-Uninstaller"
  !insertmacro RecordCreatedFolder "$INSTDIR" "CreatedInstallFolder"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  StrCpy $1 0
  ${If} ${SectionIsSelected} ${SecClap}
    SectionGetSize ${SecClap} $0
    IntOp $1 $1 + $0
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecVst3}
    SectionGetSize ${SecVst3} $0
    IntOp $1 $1 + $0
  ${EndIf}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NOCLAP" $R1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecClap}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/NOVST3" $R1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecVst3}
  ${EndIf}
  ${IfNot} ${SectionIsSelected} ${SecClap}
  ${AndIfNot} ${SectionIsSelected} ${SecVst3}
    ; Nothing to install: a silent install fails rather than registering an empty product.
    ${If} ${Silent}
      SetErrorLevel 2
      Quit
    ${EndIf}
    !insertmacro SelectSection ${SecClap}
    !insertmacro SelectSection ${SecVst3}
  ${EndIf}
FunctionEnd

Function ComponentsLeave
  ${IfNot} ${SectionIsSelected} ${SecClap}
  ${AndIfNot} ${SectionIsSelected} ${SecVst3}
    MessageBox MB_OK|MB_ICONEXCLAMATION "Choose at least one plug-in format to install."
    Abort
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "InstalledClap"
  ${If} $0 = 1
    Delete "$COMMONFILES64\CLAP\Pulsetide.clap"
  ${EndIf}
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "InstalledVst3"
  ${If} $0 = 1
    !include "${VST3_UNINSTALL}"
  ${EndIf}
  ; Folders an install created, when nothing else is in them (RMDir without /r).
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CreatedClapFolder"
  ${If} $0 = 1
    RMDir "$COMMONFILES64\CLAP"
  ${EndIf}
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CreatedVst3Folder"
  ${If} $0 = 1
    RMDir "$COMMONFILES64\VST3"
  ${EndIf}
  ReadRegDWORD $1 HKLM "${UNINSTALL_KEY}" "CreatedInstallFolder"
  Delete "$INSTDIR\uninstall.exe"
  ${If} $1 = 1
    RMDir "$INSTDIR"
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
