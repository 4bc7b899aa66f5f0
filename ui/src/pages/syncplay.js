// The built-in Syncplay server: switch, addresses, settings as one draft, port
// forwarding and the rooms.
import { useState } from 'preact/hooks';
import { html } from '../html.js';
import { uiStore } from '../store.js';
import { Pill, Toggle, AddressLine, NumberField, useDraft, syncplayPill } from '../controls.js';

function draftSource() {
  const { enabled, upnp, ...rest } = uiStore.snap.settings.syncplay;
  return rest;
}

export function SyncplayPage({ snap }) {
  const buffer = useDraft(draftSource);
  const d = buffer.draft;
  const [showPassword, setShowPassword] = useState(false);
  const [saving, setSaving] = useState(false);
  const s = snap.settings.syncplay;
  const status = snap.syncplay;

  const save = async () => {
    setSaving(true);
    const values = buffer.values();
    await uiStore.save((c) => Object.assign(c.syncplay, values), 'Syncplay settings saved');
    setSaving(false);
  };

  const canAct = buffer.dirty && !saving;
  const note = status.tls
    ? html`Encrypted connections are available with the certificate for <code>${snap.tls.host}</code>. Connect with that name so clients can verify it.`
    : 'Connections are unencrypted. Set up DuckDNS on the Network page to enable TLS.';

  let rooms;
  if (!status.running) rooms = html`<p class="muted">The server is off.</p>`;
  else if (status.rooms.length === 0) rooms = html`<p class="muted">Nobody is connected.</p>`;
  else
    rooms = html`<ul class="rooms">
      ${status.rooms.map(
        (r) => html`<li key=${r.name}>
          <div class="spread"><b class="selectable">${r.name}</b><span class="pill">${r.paused ? 'Paused' : 'Playing'}</span></div>
          <div class="muted selectable">${r.users.join(', ')}</div>
        </li>`,
      )}
    </ul>`;

  return html`<div class="stack syncplay">
    <div class="spread"><h1>Syncplay</h1><${Pill} pill=${syncplayPill(snap)} about="Syncplay" /></div>

    <section class="card">
      <${Toggle}
        label="Syncplay server"
        hint="A Syncplay 1.7-compatible server built into this app"
        checked=${s.enabled}
        onchange=${(on) => uiStore.save((c) => (c.syncplay.enabled = on))}
      />
      ${status.error ? html`<div class="notice err" role="alert">${status.error}</div>` : null}
      ${s.enabled
        ? html`<div class="addrs">
              <${AddressLine} label="On your network" value=${snap.addresses.syncplayLan} />
              <${AddressLine} label="Over the internet" value=${snap.addresses.syncplayPublic} />
            </div>
            <p class="note muted">${note}${s.password !== '' ? ' Clients need the server password.' : null}</p>`
        : null}
    </section>

    <section class="card">
      <h2>Settings</h2>
      <p class="sub">Changing the port restarts the server and disconnects everyone.</p>
      <div class="fields">
        <label class="field">Port
          <${NumberField} value=${d.port} min="1024" max="65535" onValue=${(v) => (d.port = v)} />
        </label>
        <label class="field">Server password (optional)
          <span class="row">
            <input
              class="grow"
              type=${showPassword ? 'text' : 'password'}
              placeholder="No password"
              autocomplete="off"
              value=${d.password}
              onInput=${(e) => (d.password = e.currentTarget.value)}
            />
            <button type="button" class="small" onClick=${() => setShowPassword(!showPassword)}>${showPassword ? 'Hide' : 'Show'}</button>
          </span>
        </label>
        <label class="field">Max chat message length
          <${NumberField} value=${d.maxChatMessageLength} min="1" onValue=${(v) => (d.maxChatMessageLength = v)} />
        </label>
        <label class="field">Max username length
          <${NumberField} value=${d.maxUsernameLength} min="1" onValue=${(v) => (d.maxUsernameLength = v)} />
        </label>
      </div>
      <label class="field motd">Message of the day
        <textarea rows="3" placeholder="Shown to everyone who joins" value=${d.motd} onInput=${(e) => (d.motd = e.currentTarget.value)}></textarea>
      </label>
      <div class="toggles">
        <${Toggle} label="Isolate rooms" hint="Users only see people in their own room" checked=${d.isolateRooms} onchange=${(on) => (d.isolateRooms = on)} />
        <${Toggle} label="Disable chat" checked=${d.disableChat} onchange=${(on) => (d.disableChat = on)} />
        <${Toggle} label="Disable readiness" hint="Hide the ready / not ready indicator" checked=${d.disableReady} onchange=${(on) => (d.disableReady = on)} />
      </div>
      <div class="buttons">
        <button class="primary" disabled=${!canAct} onClick=${save}>Save</button>
        <button disabled=${!canAct} onClick=${() => buffer.reset()}>Revert</button>
      </div>
    </section>

    <section class="card">
      <${Toggle}
        label="Forward the port with UPnP"
        hint=${`Asks your router to forward TCP ${s.port} to this PC`}
        checked=${s.upnp}
        onchange=${(on) => uiStore.save((c) => (c.syncplay.upnp = on))}
      />
    </section>

    <section class="card">
      <h2>Rooms</h2>
      ${rooms}
    </section>
  </div>`;
}
