# KWO Companion bootstrap: downloads the auto-updater shell from this relay, checks the archive's
# SHA-256 against the value the relay announced, then runs the shell's installer.
# KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1
param(
    [string]$BaseUrl = 'http://198.18.0.1:8390'
)

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12

$BaseUrl = $BaseUrl.Trim().TrimEnd('/')
$InstallRoot = Join-Path $env:LOCALAPPDATA 'KWO'
$StageDir = Join-Path $InstallRoot 'CompanionBootstrap'
$ZipPath = Join-Path $StageDir 'kwo_companion_autoupdater_windows_amd64.zip'
$ZipUrl = $BaseUrl + '/downloads/kwo-wallet-companion/windows-amd64/kwo_companion_autoupdater_windows_amd64.zip'
$InstallDir = Join-Path $StageDir 'install'

New-Item -ItemType Directory -Force -Path $StageDir | Out-Null
Remove-Item -LiteralPath $InstallDir -Recurse -Force -ErrorAction SilentlyContinue
New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null

Write-Host 'KWO Companion bootstrap installer'
Write-Host 'Downloading auto-updater shell...'
$UnixSeconds = [DateTimeOffset]::UtcNow.ToUnixTimeSeconds()
$Response = Invoke-WebRequest -UseBasicParsing -TimeoutSec 120 -Uri ($ZipUrl + '?r1c2u=' + $UnixSeconds) -OutFile $ZipPath -PassThru
$Announced = [string]$Response.Headers['X-KWO-Auto-Updater-ZIP-SHA256']
if ([string]::IsNullOrWhiteSpace($Announced)) {
    throw 'auto-updater ZIP SHA256 header X-KWO-Auto-Updater-ZIP-SHA256 missing; nothing was expanded or run'
}
$Announced = $Announced.Trim().ToLowerInvariant()
$Actual = (Get-FileHash -Algorithm SHA256 -LiteralPath $ZipPath).Hash.ToLowerInvariant()
if ($Actual -ne $Announced) {
    throw ('auto-updater ZIP SHA256 mismatch: actual=' + $Actual + ' expected=' + $Announced + '; nothing was expanded or run')
}

Expand-Archive -LiteralPath $ZipPath -DestinationPath $InstallDir -Force
$Installer = Join-Path $InstallDir 'install-kwo-companion-updater.ps1'
if (-not (Test-Path -LiteralPath $Installer -PathType Leaf)) {
    throw 'installer missing inside downloaded updater ZIP'
}

$PowerShellExe = Join-Path $PSHOME 'powershell.exe'
& $PowerShellExe -NoProfile -ExecutionPolicy Bypass -File $Installer -BaseUrl $BaseUrl
$InstallerExit = $LASTEXITCODE
if ($InstallerExit -ne 0) {
    throw ('installer failed with exit code ' + $InstallerExit)
}

Write-Host 'READY: KWO Companion auto-updater installed; it checks at Windows login and every 1 hour.'
Write-Host 'KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1'
