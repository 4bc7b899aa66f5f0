// Markup through tagged templates: no compile step and no eval.
import { h } from 'preact';
import htm from 'htm';

export const html = htm.bind(h);
