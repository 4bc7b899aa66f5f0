// Reaching the servers from the internet: DuckDNS name and certificate, the
// token, UPnP forwarding with per-port results, and this computer's addresses.
import { useState } from 'preact/hooks';
import { html } from '../html.js';
import { uiStore, formatDate, FAILED } from '../store.js';
import { api } from '../transport.js';
import { Pill, Toggle, useDraft, tlsPill, upnpPill } from '../controls.js';

export const DUCKDNS_HOME = 'https://www.duckdns.org/';

const MAPPING_STATES = {
  ok: { kind: 'ok', text: 'Forwarded' },
  manual: { kind: 'ok', text: 'Already forwarded' },
  error: { kind: 'err', text: 'Failed' },
};

export function mappingPill(state) {
  return MAPPING_STATES[state] ?? { kind: '', text: '' };
}

const shown = (value) => (value ? html`<code>${value}</code>` : 'unknown');

function domainSource() {
  const t = uiStore.snap.settings.tls;
  return { duckdnsDomain: t.duckdnsDomain, email: t.email };
}

export function NetworkPage({ snap }) {
  const domain = useDraft(domainSource);
  const [token, setToken] = useState('');
  const [showToken, setShowToken] = useState(false);
  const s = snap.settings;
  const { tls, upnp, addresses } = snap;

  const saveDomain = () => {
    const values = domain.values();
    return uiStore.save((c) => Object.assign(c.tls, values), 'Saved');
  };

  const saveToken = async () => {
    const r = await uiStore.run(() => api.setDuckdnsToken(token), 'DuckDNS token saved');
    if (r === FAILED) return;
    uiStore.snap = r;
    setToken('');
  };

  const removeToken = async () => {
    const r = await uiStore.run(() => api.setDuckdnsToken(null), 'DuckDNS token removed');
    if (r !== FAILED) uiStore.snap = r;
  };

  const openDuckdns = (e) => {
    e.preventDefault();
    api.openUrl(DUCKDNS_HOME).catch(() => {});
  };

  const certificate =
    tls.phase !== 'off'
      ? html`<div class="kv">
            ${tls.host ? html`<span>Domain</span><span><code>${tls.host}</code></span>` : null}
            ${tls.notAfter
              ? html`<span>Expires</span><span>${formatDate(tls.notAfter)}</span>
                  <span>Renews</span><span>${formatDate(tls.renewAt)}</span>`
              : null}
            ${tls.duckdnsIp ? html`<span>DuckDNS points to</span><span><code>${tls.duckdnsIp}</code></span>` : null}
          </div>
          ${tls.error ? html`<div class=${tls.phase === 'ready' ? 'notice warn' : 'notice err'} role=${tls.phase === 'ready' ? 'status' : 'alert'}>${tls.error}</div>` : null}
          ${tls.phase === 'ready' || tls.phase === 'error'
            ? html`<div class="row buttons">
                <button onClick=${() => uiStore.run(() => api.renewCertificate(), 'Requesting a new certificate')}>Renew now</button>
              </div>`
            : null}`
      : null;

  const forwarding = upnp.active
    ? html`<div class="kv">
          ${upnp.localIp ? html`<span>This PC</span><span><code>${upnp.localIp}</code></span>` : null}
          ${upnp.externalIp ? html`<span>Public IP</span><span><code>${upnp.externalIp}</code></span>` : null}
        </div>
        ${upnp.error ? html`<div class="notice err" role="alert">${upnp.error}</div>` : null}
        ${upnp.doubleNat
          ? html`<div class="notice warn" role="status">
              Your router's internet address is private (double NAT or carrier-grade NAT). Forwards on this router may not be reachable from the internet.
            </div>`
          : null}
        ${upnp.mappings.length
          ? html`<ul class="maps">
              ${upnp.mappings.map((m) => {
                const p = mappingPill(m.state);
                return html`<li key=${m.port}>
                    <div class="spread">
                      <span>${m.label} <span class="muted">TCP ${m.port}</span></span>
                      <${Pill} pill=${p} title=${m.error ?? ''} />
                    </div>
                  </li>
                  ${m.error ? html`<li key=${'e' + m.port} class="muted err-line">${m.error}</li>` : null}`;
              })}
            </ul>`
          : null}`
    : html`<p class="small muted">Mappings are only made for servers that are switched on.</p>`;

  return html`<div class="stack network">
    <header>
      <h1>Network</h1>
      <p class="muted">Everything here is optional. On your own network, friends can always connect with the LAN address.</p>
    </header>

    <section class="card">
      <div class="spread"><h2>DuckDNS and HTTPS</h2><${Pill} pill=${tlsPill(snap)} about="Certificate" /></div>
      <p class="sub">
        A free <a href=${DUCKDNS_HOME} onClick=${openDuckdns}>DuckDNS</a> name that follows your home IP, with a Let's Encrypt certificate for encrypted Syncplay (TLS) and Jellyfin (HTTPS).
      </p>
      <${Toggle} label="Use DuckDNS and HTTPS" checked=${s.tls.enabled} onchange=${(on) => uiStore.save((c) => (c.tls.enabled = on))} />
      <div class="fields">
        <label class="field">DuckDNS domain
          <input
            type="text"
            placeholder="myhome.duckdns.org"
            value=${domain.draft.duckdnsDomain}
            onInput=${(e) => (domain.draft.duckdnsDomain = e.currentTarget.value)}
          />
        </label>
        <label class="field">Email for Let's Encrypt (optional)
          <input type="email" placeholder="Expiry notices" value=${domain.draft.email} onInput=${(e) => (domain.draft.email = e.currentTarget.value)} />
        </label>
      </div>
      <div class="row buttons">
        <button class="primary" disabled=${!domain.dirty} onClick=${saveDomain}>Save</button>
        <button disabled=${!domain.dirty} onClick=${() => domain.reset()}>Revert</button>
      </div>
      <div class="field token">
        <span>DuckDNS token</span>
        <span class="row">
          <input
            class="grow"
            aria-label="DuckDNS token"
            type=${showToken ? 'text' : 'password'}
            autocomplete="off"
            placeholder=${snap.duckdnsTokenSet ? 'Saved. Enter a new token to replace it' : 'From duckdns.org after signing in'}
            value=${token}
            onInput=${(e) => setToken(e.currentTarget.value)}
          />
          <button class="small" onClick=${() => setShowToken(!showToken)}>${showToken ? 'Hide' : 'Show'}</button>
          <button class="small primary" disabled=${!token.trim()} onClick=${saveToken}>Save token</button>
          ${snap.duckdnsTokenSet ? html`<button class="small danger" onClick=${removeToken}>Remove</button>` : null}
        </span>
        <span class="hint">Stored in your system's credential store, never shown again.</span>
      </div>
      <div class="toggles">
        <${Toggle}
          label="Test certificates (Let's Encrypt staging)"
          hint="For trying things out: browsers and clients won't trust these certificates"
          checked=${s.tls.staging}
          onchange=${(on) => uiStore.save((c) => (c.tls.staging = on))}
        />
      </div>
      ${certificate}
    </section>

    <section class="card">
      <div class="spread"><h2>Port forwarding (UPnP)</h2><${Pill} pill=${upnpPill(snap)} about="Port forwarding" /></div>
      <p class="sub">Asks your router to forward the server ports to this PC. Off by default; you can also forward the ports by hand in your router's settings.</p>
      <${Toggle}
        label="Syncplay"
        hint=${`TCP ${s.syncplay.port}`}
        checked=${s.syncplay.upnp}
        onchange=${(on) => uiStore.save((c) => (c.syncplay.upnp = on))}
      />
      <${Toggle}
        label="Jellyfin"
        hint=${snap.jellyfin.https ? `TCP ${s.jellyfin.httpPort} and ${s.jellyfin.httpsPort}` : `TCP ${s.jellyfin.httpPort}`}
        checked=${s.jellyfin.upnp}
        onchange=${(on) => uiStore.save((c) => (c.jellyfin.upnp = on))}
      />
      ${forwarding}
    </section>

    <section class="card">
      <h2>Addresses</h2>
      <div class="kv">
        <span>This PC on your network</span><span>${shown(addresses.lanIp)}</span>
        <span>Public name</span><span>${shown(addresses.publicHost)}</span>
      </div>
    </section>
  </div>`;
}
