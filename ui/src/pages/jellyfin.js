// The managed Jellyfin server: switch and progress, addresses, first-run setup
// or sign-in, the media libraries, the ports and their forwarding.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { uiStore, formatSize, FAILED } from '../store.js';
import { api, errorText } from '../transport.js';
import { Pill, Toggle, AddressLine, NumberField, useDraft, useFolderOpener, jellyfinPill } from '../controls.js';

// Host of the download server in the built-in Jellyfin manifest.
export const JELLYFIN_DOWNLOAD_HOST = 'repo.jellyfin.org';

export const CONTENT_TYPES = [
  ['movies', 'Movies'],
  ['tvshows', 'Shows'],
  ['music', 'Music'],
  ['homevideos', 'Home videos & photos'],
  ['mixed', 'Mixed movies & shows'],
];

export function contentLabel(type) {
  const found = CONTENT_TYPES.find(([value]) => value === type);
  return found ? found[1] : 'Mixed';
}

function portsSource() {
  const j = uiStore.snap.settings.jellyfin;
  return { httpPort: j.httpPort, httpsPort: j.httpsPort };
}

const ignore = () => {};

export function JellyfinPage({ snap }) {
  const s = snap.settings.jellyfin;
  const j = snap.jellyfin;
  const running = j.phase === 'running';
  const setupWanted = running && j.wizardCompleted === false;
  const signInWanted = running && j.wizardCompleted === true && !snap.jellyfinSignedIn;
  const managerWanted = running && snap.jellyfinSignedIn;

  const [serverName, setServerName] = useState('TavreluneQuenvale');
  const [adminName, setAdminName] = useState('');
  const [password, setPassword] = useState('');
  const [password2, setPassword2] = useState('');
  const [loginName, setLoginName] = useState('');
  const [loginPassword, setLoginPassword] = useState('');
  const [formError, setFormError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [libs, setLibs] = useState(null);
  const [libError, setLibError] = useState(null);
  const [newName, setNewName] = useState('');
  const [newFolder, setNewFolder] = useState('');
  const [newType, setNewType] = useState('movies');
  const [pending, setPending] = useState(null);
  // Without a folder dialog the folder is typed: the field under Browse, and for
  // "Add folder" a field under the library it goes to ({ library, path }).
  const [typing, setTyping] = useState(false);
  const [typed, setTyped] = useState(null);
  const folderField = useRef(null);
  const typedField = useRef(null);
  useEffect(() => typedField.current?.focus(), [typed?.library]);
  const [openFolder, folderLine] = useFolderOpener();
  const ports = useDraft(portsSource);

  const loadLibraries = async () => {
    setLibError(null);
    try {
      setLibs(await api.jellyfinLibraries());
    } catch (e) {
      setLibError(errorText(e));
    }
  };

  const listMissing = libs === null;
  useEffect(() => {
    if (managerWanted && listMissing) loadLibraries();
  }, [managerWanted, listMissing]);

  const submitSetup = async (e) => {
    e.preventDefault();
    setFormError(null);
    if (password !== password2) {
      setFormError("The passwords don't match");
      return;
    }
    setBusy(true);
    try {
      uiStore.snap = await api.jellyfinSetup(serverName, adminName, password);
      setPassword2('');
      setPassword('');
      uiStore.notify('Jellyfin is set up');
      await loadLibraries();
    } catch (err) {
      setFormError(errorText(err));
    }
    setBusy(false);
  };

  const submitLogin = async (e) => {
    e.preventDefault();
    setFormError(null);
    setBusy(true);
    try {
      uiStore.snap = await api.jellyfinLogin(loginName, loginPassword);
      setLoginPassword('');
      await loadLibraries();
    } catch (err) {
      setFormError(errorText(err));
    }
    setBusy(false);
  };

  const pick = () => api.pickFolder().catch(() => null);

  const browse = async () => {
    if (uiStore.headless) {
      setTyping(true);
      folderField.current?.focus();
      return;
    }
    const path = await pick();
    if (path !== null && path !== undefined) setNewFolder(path);
  };

  const addLibrary = async () => {
    const name = newName;
    const r = await uiStore.run(() => api.jellyfinAddLibrary(name, newType, newFolder), `Added ${name}`);
    if (r === FAILED) return;
    setNewName('');
    setNewFolder('');
    await loadLibraries();
  };

  const addFolder = async (lib) => {
    if (uiStore.headless) {
      setTyped({ library: lib.name, path: '' });
      return;
    }
    const path = await pick();
    if (path === null || path === undefined) return;
    await uiStore.run(() => api.jellyfinAddPath(lib.name, path), 'Folder added');
    await loadLibraries();
  };

  // The command checks the typed path as it checks a picked one; a refused path stays for fixing.
  const addTypedFolder = async (e) => {
    e.preventDefault();
    const { library, path } = typed;
    const r = await uiStore.run(() => api.jellyfinAddPath(library, path), 'Folder added');
    if (r === FAILED) return;
    setTyped(null);
    await loadLibraries();
  };

  const removeFolder = async (lib, path) => {
    await uiStore.run(() => api.jellyfinRemovePath(lib.name, path), 'Folder removed');
    await loadLibraries();
  };

  const removeLibrary = async (lib) => {
    setPending(null);
    await uiStore.run(() => api.jellyfinRemoveLibrary(lib.name), `Removed ${lib.name}`);
    await loadLibraries();
  };

  const signOut = () =>
    api.jellyfinLogout().then((next) => {
      uiStore.snap = next;
    }, ignore);

  const savePorts = () => {
    const values = ports.values();
    return uiStore.save((c) => Object.assign(c.jellyfin, values), 'Ports saved');
  };

  const progress = j.progress && (j.phase === 'downloading' || j.phase === 'installing') ? j.progress : null;
  const fill = progress && progress.total ? (progress.downloaded / progress.total) * 100 : 0;

  let account = null;
  if (setupWanted) {
    account = html`<section class="card setup">
      <h2>Set up Jellyfin</h2>
      <p class="sub">Create the administrator account. You use it to sign in to Jellyfin from Calverine.</p>
      <form onSubmit=${submitSetup}>
        <div class="fields">
          <label class="field">Server name
            <input type="text" value=${serverName} onInput=${(e) => setServerName(e.currentTarget.value)} />
          </label>
          <label class="field">Administrator username
            <input type="text" required autocomplete="off" value=${adminName} onInput=${(e) => setAdminName(e.currentTarget.value)} />
          </label>
          <label class="field">Password
            <input type="password" required autocomplete="new-password" value=${password} onInput=${(e) => setPassword(e.currentTarget.value)} />
          </label>
          <label class="field">Repeat password
            <input type="password" required autocomplete="new-password" value=${password2} onInput=${(e) => setPassword2(e.currentTarget.value)} />
          </label>
        </div>
        ${formError ? html`<div class="notice err" role="alert">${formError}</div>` : null}
        <div class="row buttons">
          <button type="submit" class="primary" disabled=${busy}>${busy ? 'Setting up…' : 'Finish setup'}</button>
        </div>
      </form>
    </section>`;
  } else if (signInWanted) {
    account = html`<section class="card">
      <h2>Sign in</h2>
      <p class="sub">Sign in with a Jellyfin administrator account to manage libraries from here.</p>
      <form onSubmit=${submitLogin}>
        <div class="fields">
          <label class="field">Username
            <input type="text" required autocomplete="username" value=${loginName} onInput=${(e) => setLoginName(e.currentTarget.value)} />
          </label>
          <label class="field">Password
            <input type="password" autocomplete="current-password" value=${loginPassword} onInput=${(e) => setLoginPassword(e.currentTarget.value)} />
          </label>
        </div>
        ${formError ? html`<div class="notice err" role="alert">${formError}</div>` : null}
        <div class="row buttons">
          <button type="submit" class="primary" disabled=${busy}>Sign in</button>
        </div>
      </form>
    </section>`;
  } else if (managerWanted) {
    let list;
    if (libs === null) list = html`<p class="muted">Loading…</p>`;
    else if (libs.length === 0) list = html`<p class="muted">No libraries yet. Add a folder with your movies or shows below.</p>`;
    else
      list = html`<ul class="libs">
        ${libs.map(
          (lib) => html`<li key=${lib.name}>
            <div class="spread">
              <span class="row"><b>${lib.name}</b><span class="pill">${contentLabel(lib.collectionType)}</span></span>
              <span class="row">
                <button class="small" onClick=${() => addFolder(lib)}>Add folder</button>
                ${pending === lib.name
                  ? html`<button class="small danger" onClick=${() => removeLibrary(lib)}>Really remove?</button>
                      <button class="small" onClick=${() => setPending(null)}>Cancel</button>`
                  : html`<button class="small danger" onClick=${() => setPending(lib.name)}>Remove</button>`}
              </span>
            </div>
            ${(lib.locations ?? []).map(
              (path) => html`<div key=${path} class="loc spread">
                <code>${path}</code>
                <button
                  class="small"
                  disabled=${lib.locations.length < 2}
                  title=${lib.locations.length < 2 ? 'A library needs at least one folder' : undefined}
                  onClick=${() => removeFolder(lib, path)}
                >Remove folder</button>
              </div>`,
            )}
            ${typed?.library === lib.name
              ? html`<form class="row typed" onSubmit=${addTypedFolder}>
                  <input
                    class="grow"
                    type="text"
                    aria-label=${`Folder to add to ${lib.name}`}
                    placeholder="Full path of a folder on the computer running TavreluneQuenvale"
                    value=${typed.path}
                    ref=${typedField}
                    onInput=${(e) => setTyped({ library: lib.name, path: e.currentTarget.value })}
                  />
                  <button class="small primary" type="submit" disabled=${!typed.path.trim()}>Add</button>
                  <button class="small" type="button" onClick=${() => setTyped(null)}>Cancel</button>
                </form>`
              : null}
          </li>`,
        )}
      </ul>`;
    account = html`<section class="card">
      <div class="spread">
        <div>
          <h2>Libraries</h2>
          <p class="sub">Signed in as <b>${s.adminUser}</b>${j.serverName ? ` on ${j.serverName}` : ''}.</p>
        </div>
        <span class="row">
          <button class="small" onClick=${() => uiStore.run(() => api.jellyfinRescan(), 'Scanning libraries')}>Scan all</button>
          <button class="small" onClick=${signOut}>Sign out</button>
        </span>
      </div>
      ${libError ? html`<div class="notice err" role="alert">${libError}</div>` : null}
      ${list}
      <h3>Add a library</h3>
      <div class="fields">
        <label class="field">Name
          <input type="text" placeholder="Movies" value=${newName} onInput=${(e) => setNewName(e.currentTarget.value)} />
        </label>
        <label class="field">Content
          <select value=${newType} onChange=${(e) => setNewType(e.currentTarget.value)}>
            ${CONTENT_TYPES.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
          </select>
        </label>
        <label class="field">Folder
          <span class="row">
            <input
              class="grow"
              type="text"
              ref=${folderField}
              placeholder=${uiStore.headless ? 'Type the full path' : 'Choose a folder'}
              value=${newFolder}
              onInput=${(e) => setNewFolder(e.currentTarget.value)}
            />
            <button type="button" class="small" onClick=${browse}>Browse</button>
          </span>
          ${typing ? html`<span class="small muted">There is no folder dialog here: type the full path of a folder on the computer running TavreluneQuenvale.</span>` : null}
        </label>
      </div>
      <div class="row buttons">
        <button class="primary" disabled=${!(newName.trim() && newFolder.trim())} onClick=${addLibrary}>Add library</button>
      </div>
    </section>`;
  }

  let httpsLine;
  if (j.https) httpsLine = html`HTTPS is on with the certificate for <code>${snap.tls.host}</code>.`;
  else if (snap.settings.tls.enabled) httpsLine = 'HTTPS turns on once the DuckDNS certificate is ready.';
  else httpsLine = 'Set up DuckDNS on the Network page to serve Jellyfin over HTTPS.';

  return html`<div class="stack jellyfin">
    <div class="spread"><h1>Jellyfin</h1><${Pill} pill=${jellyfinPill(snap)} about="Jellyfin" /></div>

    <section class="card">
      <${Toggle}
        label="Jellyfin server"
        hint=${j.installedVersion
          ? `Jellyfin ${j.installedVersion}`
          : `Switching on downloads Jellyfin ${j.pinnedVersion} (about 150–250 MB) from ${JELLYFIN_DOWNLOAD_HOST}`}
        checked=${s.enabled}
        onchange=${(on) => uiStore.save((c) => (c.jellyfin.enabled = on))}
      />
      ${progress
        ? html`<div class="progress" role="progressbar" aria-label="Download progress">
              <div class="fill" style=${{ width: `${fill}%` }}></div>
            </div>
            <p class="small muted">
              ${j.phase === 'installing' ? 'Unpacking…' : `${formatSize(progress.downloaded)} of ${formatSize(progress.total)}`}
            </p>`
        : null}
      ${j.phase === 'error' && j.error
        ? html`<div class="notice err row spread" role="alert">
            <span>${j.error}</span>
            <button class="small" onClick=${() => api.jellyfinRetry().catch(ignore)}>Retry now</button>
          </div>`
        : null}
      ${s.enabled
        ? html`<div class="addrs">
              <${AddressLine} label="This PC" value=${snap.addresses.jellyfinLocal} link />
              <${AddressLine} label="On your network" value=${snap.addresses.jellyfinLan} />
              <${AddressLine} label="Over the internet" value=${snap.addresses.jellyfinPublic} />
            </div>
            <p class="small muted">${httpsLine}</p>
            <div class="row">
              <button class="small" onClick=${() => openFolder('jellyfin-logs')}>Jellyfin log folder</button>
            </div>
            ${folderLine}`
        : null}
    </section>

    ${account}

    <section class="card">
      <h2>Ports</h2>
      <p class="sub">Changing a port restarts Jellyfin.</p>
      <div class="fields">
        <label class="field">HTTP port
          <${NumberField} value=${ports.draft.httpPort} min="1024" max="65535" onValue=${(v) => (ports.draft.httpPort = v)} />
        </label>
        <label class="field">HTTPS port
          <${NumberField} value=${ports.draft.httpsPort} min="1024" max="65535" onValue=${(v) => (ports.draft.httpsPort = v)} />
        </label>
      </div>
      <div class="row buttons">
        <button class="primary" disabled=${!ports.dirty} onClick=${savePorts}>Save</button>
        <button disabled=${!ports.dirty} onClick=${() => ports.reset()}>Revert</button>
      </div>
      <div class="upnp">
        <${Toggle}
          label="Forward the ports with UPnP"
          hint=${j.https
            ? `Asks your router to forward TCP ${s.httpPort} and ${s.httpsPort} to this PC`
            : `Asks your router to forward TCP ${s.httpPort} to this PC`}
          checked=${s.upnp}
          onchange=${(on) => uiStore.save((c) => (c.jellyfin.upnp = on))}
        />
      </div>
    </section>
  </div>`;
}
