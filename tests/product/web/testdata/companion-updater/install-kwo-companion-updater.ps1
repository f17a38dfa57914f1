# KWO Companion auto-updater installer: puts the updater in place, registers its scheduled tasks
# (at logon and every hour) and runs it once.
# KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1
# KWO_R1C2J_ONE_LINE_COMPANION_BOOTSTRAP_MANIFESTFIX=1
# KWO_R1C2P_STRONG_COMPANION_STOP_ATOMIC_REPLACE=1
param(
    [string]$BaseUrl = 'http://198.18.0.1:8390'
)

$ErrorActionPreference = 'Stop'

$BaseUrl = $BaseUrl.Trim().TrimEnd('/')
$Markers = @(
    'KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1',
    'KWO_R1C2J_ONE_LINE_COMPANION_BOOTSTRAP_MANIFESTFIX=1',
    'KWO_R1C2P_STRONG_COMPANION_STOP_ATOMIC_REPLACE=1'
)
$InstallRoot = Join-Path $env:LOCALAPPDATA 'KWO'
$UpdaterDir = Join-Path $InstallRoot 'CompanionUpdater'
$LogDir = Join-Path $InstallRoot 'Logs'
New-Item -ItemType Directory -Force -Path $UpdaterDir | Out-Null
New-Item -ItemType Directory -Force -Path $LogDir | Out-Null

$SourceUpdater = Join-Path $PSScriptRoot 'kwo-companion-updater.ps1'
if (-not (Test-Path -LiteralPath $SourceUpdater -PathType Leaf)) {
    throw ('Updater script missing: ' + $SourceUpdater)
}
$Updater = Join-Path $UpdaterDir 'kwo-companion-updater.ps1'
Copy-Item -LiteralPath $SourceUpdater -Destination $Updater -Force
Unblock-File -LiteralPath $Updater

$PowerShellExe = Join-Path $env:SystemRoot 'System32\WindowsPowerShell\v1.0\powershell.exe'
$TaskArguments = '-NoProfile -ExecutionPolicy Bypass -File "' + $Updater + '" -BaseUrl "' + $BaseUrl + '" -Quiet'
$CurrentUser = [System.Security.Principal.WindowsIdentity]::GetCurrent().Name
$Action = New-ScheduledTaskAction -Execute $PowerShellExe -Argument $TaskArguments
$Principal = New-ScheduledTaskPrincipal -UserId $CurrentUser -LogonType Interactive -RunLevel Limited
$LogonTrigger = New-ScheduledTaskTrigger -AtLogOn -User $CurrentUser
$HourlyTrigger = New-ScheduledTaskTrigger -Once -At ((Get-Date).AddMinutes(5)) -RepetitionInterval (New-TimeSpan -Hours 1) -RepetitionDuration (New-TimeSpan -Days 3650)
$Description = 'KWO Companion auto-updater: checks the relay manifest and keeps the local wallet companion current. ' + ($Markers -join ' ')

Unregister-ScheduledTask -TaskName 'KWOCompanionUpdaterEvery6Hours' -Confirm:$false -ErrorAction SilentlyContinue
try {
    Register-ScheduledTask -TaskName 'KWOCompanionUpdaterAtLogon' -Action $Action -Trigger $LogonTrigger -Principal $Principal -Description $Description -Force | Out-Null
    Register-ScheduledTask -TaskName 'KWOCompanionUpdaterEvery1Hour' -Action $Action -Trigger $HourlyTrigger -Principal $Principal -Description $Description -Force | Out-Null
} catch {
    Write-Warning ('Scheduled Task registration failed, installing Run key fallback: ' + $_.Exception.Message)
    $RunKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
    if (-not (Test-Path -LiteralPath $RunKey)) {
        New-Item -Path $RunKey | Out-Null
    }
    Set-ItemProperty -LiteralPath $RunKey -Name 'KWOCompanionUpdater' -Value ('"' + $PowerShellExe + '" ' + $TaskArguments)
}

& $PowerShellExe -NoProfile -ExecutionPolicy Bypass -File $Updater -BaseUrl $BaseUrl
$UpdateExit = $LASTEXITCODE
if ($UpdateExit -ne 0) {
    throw ('Initial Companion update failed with exit code ' + $UpdateExit)
}

Write-Host 'KWO Companion auto-updater shell installed once; no manual Companion download is needed again.'
Write-Host 'It checks at Windows login and every 1 hour while Windows is running.'
foreach ($Marker in $Markers) {
    Write-Host $Marker
}
