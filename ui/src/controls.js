// Controls shared by the pages: badges, the switch row, the address row and
// the helpers that bind number fields and edit buffers to a view.
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { uiStore, createDraft } from './store.js';
import { api, copyText } from './transport.js';

export { syncplayPill, jellyfinPill, tlsPill, upnpPill, updatePill } from './badges.js';

// `about` names what the badge is about for screen readers, which cannot see
// its colour: "Syncplay, 2 users".
export function Pill({ pill, title, about }) {
  const cls = pill.kind ? `pill ${pill.kind}` : 'pill';
  if (!about) return html`<span class=${cls} title=${title}>${pill.text}</span>`;
  return html`<span class=${cls} title=${title}><span class="vh">${about}, </span><span>${pill.text}</span></span>`;
}

export function Toggle({ label, hint = '', checked, disabled = false, onchange }) {
  const id = useId();
  const input = useRef(null);
  const latest = useRef(checked);
  latest.current = checked;
  // The switch shows the setting: after the change has been handled (saved or
  // refused) it is put back to whatever the property says.
  const changed = (e) => {
    const result = onchange?.(e.currentTarget.checked);
    if (result && typeof result.then === 'function') {
      const restore = () => {
        if (input.current) input.current.checked = latest.current;
      };
      result.then(restore, restore);
    }
  };
  return html`<label class=${disabled ? 'toggle disabled' : 'toggle'}>
    <span class="text">
      <span class="label" id=${id + 'l'}>${label}</span>
      ${hint ? html`<span class="hint" id=${id + 'h'}>${hint}</span>` : null}
    </span>
    <input
      ref=${input}
      type="checkbox"
      role="switch"
      aria-labelledby=${id + 'l'}
      aria-describedby=${hint ? id + 'h' : undefined}
      checked=${checked}
      disabled=${disabled}
      onChange=${changed}
    />
    <span class="track" aria-hidden="true"><span class="thumb"></span></span>
  </label>`;
}

export function AddressLine({ label, value, link = false }) {
  return html`<div class="addr">
    <span class="label">${label}</span>
    ${value
      ? html`<div class="line">
          <code class="value" title=${value}>${value}</code>
          <span class="actions">
            <button class="small" onClick=${() => uiStore.run(() => copyText(value), 'Copied')}>Copy</button>
            ${link ? html`<button class="small" onClick=${() => api.openUrl(value).catch(() => {})}>Open</button>` : null}
          </span>
        </div>`
      : html`<span class="muted">–</span>`}
  </div>`;
}

// A number field bound to a draft member: holds a number, or null while empty.
// The field's own text is left alone while it already means the held number,
// so typing "08999" is not rewritten under the cursor.
export function NumberField({ value, onValue, min, max }) {
  const ref = useRef(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const shown = el.value === '' ? null : Number(el.value);
    if (shown !== value) el.value = value ?? '';
  });
  const input = (e) => {
    const text = e.currentTarget.value;
    onValue(text === '' ? null : Number(text));
  };
  return html`<input ref=${ref} type="number" min=${min} max=${max} onInput=${input} />`;
}

// An edit buffer that lives as long as the view that made it.
export function useDraft(source) {
  const [buffer] = useState(() => createDraft(source));
  useEffect(() => () => buffer.dispose(), []);
  return buffer;
}

// A button row's folder opener: the program opens the folder on its desktop; the
// panel of a program without one can only say where the folder is. Returns the
// opener and the line that names the folder (null until there is one to name).
export function useFolderOpener() {
  const [shown, setShown] = useState(null);
  const open = async (which) => {
    const r = await uiStore.run(() => api.openFolder(which));
    if (r !== uiStore.FAILED && uiStore.headless && typeof r === 'string') setShown(r);
  };
  const line = shown ? html`<p class="small muted selectable folder">Folder: <code>${shown}</code></p>` : null;
  return [open, line];
}
