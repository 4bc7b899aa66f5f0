// Start page: every service at a glance, the main switches, the addresses to
// hand out and the update state.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { uiStore, formatDate, FAILED } from '../store.js';
import { api, inAppWindow } from '../transport.js';
import { Pill, Toggle, AddressLine, useFolderOpener, syncplayPill, jellyfinPill, tlsPill, upnpPill, updatePill } from '../controls.js';

// The project's page: the repository the update feed is published from.
export const PROJECT_URL = 'https://github.com/tavrelune/quenvale';

const UPDATE_BUSY = ['checking', 'downloading', 'installing'];

// Without a display there is no window to close and no tray to start into.
export const APP_TEXTS = {
  desktop: { sub: 'Closing the window keeps the servers running in the tray.', autostart: 'Starts minimized to the tray' },
  headless: {
    sub: 'Runs without a window or tray icon. The servers keep running until you choose Quit.',
    autostart: 'Starts TavreluneQuenvale when you log in to a desktop on this computer, not when it boots',
  },
};

export function DashboardPage({ snap, go }) {
  const [autostart, setAutostart] = useState(false);
  useEffect(() => {
    api.getAutostart().then((on) => setAutostart(on === true), () => {});
  }, []);

  const [openFolder, folderLine] = useFolderOpener();
  const texts = uiStore.headless ? APP_TEXTS.headless : APP_TEXTS.desktop;
  const s = snap.settings;
  const { syncplay, jellyfin, tls, upnp, addresses, update } = snap;
  const needsSetup = jellyfin.phase === 'running' && jellyfin.wizardCompleted === false;
  const updateBusy = UPDATE_BUSY.includes(update.phase);
  const updatesOwn = !update.store && update.supported;

  const changeAutostart = async (on) => {
    const r = await uiStore.run(() => api.setAutostart(on));
    if (r !== FAILED) setAutostart(r === true);
  };

  return html`<div class="stack dashboard">
    <header>
      <h1>Dashboard</h1>
      <p class="muted">Host a Syncplay server and a Jellyfin server for Calverine and other Syncplay clients.</p>
    </header>
    <div class="grid2">
      <section class="card">
        <div class="spread"><h2>Syncplay</h2><${Pill} pill=${syncplayPill(snap)} about="Syncplay" /></div>
        <p class="sub">Keeps everyone's playback in sync.</p>
        <${Toggle}
          label="Syncplay server"
          hint=${`Port ${s.syncplay.port}`}
          checked=${s.syncplay.enabled}
          onchange=${(on) => uiStore.save((c) => (c.syncplay.enabled = on))}
        />
        ${syncplay.error ? html`<div class="notice err" role="alert">${syncplay.error}</div>` : null}
        ${s.syncplay.enabled
          ? html`<${AddressLine} label="On your network" value=${addresses.syncplayLan} />
              <${AddressLine} label="Over the internet" value=${addresses.syncplayPublic} />`
          : null}
        <div class="buttons"><button onClick=${() => go('syncplay')}>Syncplay settings</button></div>
      </section>

      <section class="card">
        <div class="spread"><h2>Jellyfin</h2><${Pill} pill=${jellyfinPill(snap)} about="Jellyfin" /></div>
        <p class="sub">Your media library, streamed to Calverine.</p>
        <${Toggle}
          label="Jellyfin server"
          hint=${jellyfin.installedVersion
            ? `Version ${jellyfin.installedVersion}`
            : `Downloads Jellyfin ${jellyfin.pinnedVersion} when switched on`}
          checked=${s.jellyfin.enabled}
          onchange=${(on) => uiStore.save((c) => (c.jellyfin.enabled = on))}
        />
        ${jellyfin.phase === 'error' && jellyfin.error ? html`<div class="notice err" role="alert">${jellyfin.error}</div>` : null}
        ${needsSetup ? html`<div class="notice warn" role="status">Jellyfin is running but not set up yet.</div>` : null}
        ${s.jellyfin.enabled
          ? html`<${AddressLine} label="This PC" value=${addresses.jellyfinLocal} link />
              <${AddressLine} label="Over the internet" value=${addresses.jellyfinPublic} />`
          : null}
        <div class="buttons">
          ${needsSetup
            ? html`<button class="primary" onClick=${() => go('jellyfin')}>Set up Jellyfin</button>`
            : html`<button onClick=${() => go('jellyfin')}>Jellyfin settings</button>`}
        </div>
      </section>

      <section class="card">
        <h2>Internet access</h2>
        <p class="sub">Let friends outside your home network connect.</p>
        <div class="facts">
          <span>Encryption (DuckDNS)</span><span><${Pill} pill=${tlsPill(snap)} /></span>
          ${tls.host
            ? html`<span>Domain</span><span><code>${tls.host}</code></span>
                <span>Certificate expires</span><span>${formatDate(tls.notAfter)}</span>`
            : null}
          <span>Port forwarding (UPnP)</span><span><${Pill} pill=${upnpPill(snap)} /></span>
          ${upnp.externalIp ? html`<span>Public IP</span><span><code>${upnp.externalIp}</code></span>` : null}
        </div>
        <div class="buttons"><button onClick=${() => go('network')}>Network settings</button></div>
      </section>

      <section class="card">
        <h2>App</h2>
        <p class="sub">${texts.sub}</p>
        <${Toggle} label="Start with system" hint=${texts.autostart} checked=${autostart} onchange=${changeAutostart} />
        <${Toggle}
          label="Browser access"
          hint=${inAppWindow ? 'Open this control panel in a web browser on this PC' : 'Turning this off disconnects this browser tab'}
          checked=${s.browser.enabled}
          onchange=${(on) => uiStore.save((c) => (c.browser.enabled = on))}
        />
        <div class="spread version"><span>Version ${snap.version}</span><${Pill} pill=${updatePill(snap)} about="Updates" /></div>
        ${update.error ? html`<div class="notice err" role="alert">${update.error}</div>` : null}
        ${update.store ? html`<p class="sub">Updates come from the Microsoft Store.</p>` : null}
        ${updatesOwn
          ? html`<${Toggle}
                label="Automatic updates"
                hint=${update.unattended
                  ? 'Checks GitHub every few hours and installs new versions when nobody is using Syncplay'
                  : 'Checks GitHub every few hours and downloads new versions. This copy was installed with an .msi or .deb package, which asks for administrator permission, so installing waits for you'}
                checked=${s.updates.auto}
                onchange=${(on) => uiStore.save((c) => (c.updates.auto = on))}
              />
              <div class="buttons">
                ${update.phase === 'ready'
                  ? html`<button class="primary" onClick=${() => uiStore.run(() => api.installUpdate())}>
                      ${`Install ${update.version ?? ''} and restart`}
                    </button>`
                  : html`<button disabled=${updateBusy} onClick=${() => uiStore.run(() => api.checkForUpdate())}>Check for updates</button>`}
              </div>`
          : null}
        <div class="buttons">
          <button onClick=${() => openFolder('data')}>Open data folder</button>
          ${inAppWindow && s.browser.enabled
            ? html`<button onClick=${() => uiStore.run(() => api.openInBrowser())}>Open in browser</button>`
            : null}
          <button onClick=${() => api.openUrl(PROJECT_URL).catch(() => {})}>Project page</button>
        </div>
        ${folderLine}
      </section>
    </div>
  </div>`;
}
