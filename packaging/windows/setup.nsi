; The setup of the Windows launcher, built by scripts/package-windows with makensis:
;   makensis -DVERSION=1.0.13 -DPRODUCT=Lumenfall -DPUBLISHER=Brightwater
;            -DCOPYRIGHT=... -DDIST=build/windows/dist -DOUTFILE=LUM-1.0.13-setup.exe
;            [-DICON=lum.ico] [-DSIGN=scripts/sign-windows] setup.nsi
;
; By default it installs for the current user into %LOCALAPPDATA%\Programs\Lumenfall: no
; administrator rights, and the launcher, which runs as the invoking user, writes every
; update there itself. "Für alle Benutzer" (/AllUsers) installs into Program Files with
; administrator rights and lets the local Users group change the game folder, so that
; updates work for every user without elevation (docs/windows-setup.md says what that
; means on a shared machine).
;
; Silent use: /S, /AllUsers, /D=FOLDER (last, unquoted, as NSIS wants it). The uninstaller
; (/S, /AllUsers for an all-users installation) removes what the setup and the launcher
; wrote and leaves the player's own files (saves, screenshots, settings) with their folder.

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include nsDialogs.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Lumenfall"
!define SHORTCUT "Lumenfall.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Lumenfall"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1031 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1031 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1031 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=1031 "FileDescription" "${PRODUCT} – Einrichtung"
VIAddVersionKey /LANG=1031 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "ProductVersion" "${VERSION}"

; The uninstaller is written at install time; a signing publisher signs it here, while the
; setup is built, so that it is as signed as the programs.
!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"'
!endif

Var AllUsers      ; 1: for every user of the computer
Var AllUsersAsked ; 1: /AllUsers on the command line, no page asks
Var ChoiceMe
Var ChoiceAll

; The launcher's own icon for the setup and the uninstaller.
!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif

Page custom ChoosePage ChoosePageLeave
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

; The all-users choice needs administrator rights: there already, or the setup starts
; itself again through the elevation prompt (a silent setup cannot ask and ends with 740,
; ERROR_ELEVATION_REQUIRED).
Function ForAllUsers
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    ${If} ${Silent}
      SetErrorLevel 740
      Quit
    ${EndIf}
    ExecShell "runas" "$EXEPATH" "/AllUsers"
    Quit
  ${EndIf}
  ; The per-user default becomes Program Files; a folder given with /D= stays.
  ${If} $INSTDIR == "$LOCALAPPDATA\Programs\Lumenfall"
    StrCpy $INSTDIR "$PROGRAMFILES64\Lumenfall"
  ${EndIf}
  SetShellVarContext all
  StrCpy $AllUsers 1
FunctionEnd

Function .onInit
  StrCpy $AllUsers 0
  StrCpy $AllUsersAsked 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AllUsers" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsersAsked 1
    Call ForAllUsers
  ${EndIf}
FunctionEnd

Function ChoosePage
  ${If} $AllUsersAsked == 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Installationsart" "Für wen soll ${PRODUCT} eingerichtet werden?"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 0 100% 12u "Nur für mich (empfohlen, ohne Administratorrechte)"
  Pop $ChoiceMe
  ${NSD_CreateLabel} 12u 14u -12u 24u "In $LOCALAPPDATA\Programs\Lumenfall. Der Launcher hält das Spiel dort selbst aktuell."
  Pop $0
  ${NSD_CreateRadioButton} 0 44u 100% 12u "Für alle Benutzer dieses Computers (Administratorrechte)"
  Pop $ChoiceAll
  ${NSD_CreateLabel} 12u 58u -12u 36u "In $PROGRAMFILES64\Lumenfall. Alle Benutzer dürfen den Spielordner ändern, damit jedes Update ohne Administratorrechte gelingt."
  Pop $0
  ${If} $AllUsers == 1
    ${NSD_Check} $ChoiceAll
  ${Else}
    ${NSD_Check} $ChoiceMe
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ChoosePageLeave
  ${NSD_GetState} $ChoiceAll $0
  ${If} $0 == ${BST_CHECKED}
    Call ForAllUsers
  ${ElseIf} $AllUsers == 1
    ; Back on this page, and "only for me" after all.
    SetShellVarContext current
    StrCpy $INSTDIR "$LOCALAPPDATA\Programs\Lumenfall"
    StrCpy $AllUsers 0
  ${EndIf}
FunctionEnd

Section "${PRODUCT}-Launcher" SecLauncher
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${DIST}\LUM.exe"
  ; The command line for administrators (lum.exe update, check...): a folder of its own,
  ; as Windows' names are case-blind and "lum.exe" is "LUM.exe" there.
  SetOutPath "$INSTDIR\Werkzeug"
  File "${DIST}\Werkzeug\lum.exe"
  SetOutPath "$INSTDIR\Lizenzen"
  File "${DIST}\Lizenzen\*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\LUM.exe" "" "$INSTDIR\LUM.exe" 0

  ${If} $AllUsers == 1
    ; The launcher runs as the invoking user: without the right to change the folder an
    ; update fails for everybody but an elevated administrator. Users (S-1-5-32-545, the
    ; same name in every language) get "modify" on the folder and all below it.
    nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR" /grant *S-1-5-32-545:(OI)(CI)M /T /Q'
    Pop $0
    ${If} $0 != 0
      DetailPrint "icacls: $0"
      MessageBox MB_ICONSTOP "Die Rechte des Spielordners konnten nicht gesetzt werden ($0)." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $1 '"$INSTDIR\uninstall.exe" /AllUsers'
  ${Else}
    StrCpy $1 '"$INSTDIR\uninstall.exe"'
  ${EndIf}

  ; The entry among the installed apps (HKCU for the current user, HKLM for all users).
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\LUM.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" "$1"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" "$1 /S"
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $2 $3 $4
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $2
SectionEnd

Section "Verknüpfung auf dem Desktop" SecDesktop
  CreateShortcut "$DESKTOP\${SHORTCUT}" "$INSTDIR\LUM.exe" "" "$INSTDIR\LUM.exe" 0
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AllUsers" $R1
  ${IfNot} ${Errors}
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "Admin"
      MessageBox MB_ICONSTOP "Bitte als Administrator ausführen: ${PRODUCT} ist für alle Benutzer eingerichtet." /SD IDOK
      SetErrorLevel 740
      Quit
    ${EndIf}
    SetShellVarContext all
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; What the setup installed.
  Delete "$INSTDIR\LUM.exe"
  Delete "$INSTDIR\Werkzeug\lum.exe"
  RMDir "$INSTDIR\Werkzeug"
  RMDir /r "$INSTDIR\Lizenzen"
  ; What the launcher writes into the game folder: the game program and its sibling
  ; programs, the resource archive or the archive set with its catalog, the files staged
  ; beside them, the lock, the release sequence and the work folder of updates.
  Delete "$INSTDIR\Lumenfall.exe"
  Delete "$INSTDIR\Lumenfall.exe.new"
  Delete "$INSTDIR\Lumenfall.RES"
  Delete "$INSTDIR\Lumenfall.RES.new"
  Delete "$INSTDIR\Lumenfall.RFI"
  Delete "$INSTDIR\Lumenfall.RF*"
  Delete "$INSTDIR\Atelier.exe"
  Delete "$INSTDIR\Packer.exe"
  Delete "$INSTDIR\PatchClient.exe"
  Delete "$INSTDIR\ReleaseDesk.exe"
  Delete "$INSTDIR\RES-DATA\.catalog"
  RMDir "$INSTDIR\RES-DATA"
  Delete "$INSTDIR\.lumenfall-rollback-*"
  Delete "$INSTDIR\LUM.lock"
  Delete "$INSTDIR\LUM.sequence"
  RMDir /r "$INSTDIR\Update.tmp"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: the player's saves, screenshots and settings keep it.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
