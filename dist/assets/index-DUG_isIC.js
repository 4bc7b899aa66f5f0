var e=Object.defineProperty,t=(t,n)=>{let r=Object.setPrototypeOf({},null);for(var i in t)e(r,i,{get:t[i],enumerable:!0});return n&1||e(r,Symbol.toStringTag,{value:`Module`}),n&2?r:Object.preventExtensions(r)},n,r,i,a,o,s,c,l,u,d,f,p=Symbol.for(`pv`),m={},h=[],g=/^m(i|n|o|s|text|space)$/,_=Array.isArray,v=h.slice,y=Object.assign;function b(e){e&&e.parentNode&&e.remove()}function x(e,t,n){var r,i,a,o={},s=arguments.length;for(a in t)a==`key`?r=t[a]:a==`ref`&&typeof e!=`function`?i=t[a]:o[a]=t[a];return s>2&&(o.children=s>3?v.call(arguments,2):n),S(e,o,r,i,null)}function S(e,t,i,a,o){var s={type:e,props:t,key:i,ref:a,__k:null,__:null,__b:0,__e:null,__c:null,constructor:p,__v:o||++r,__i:-1,__u:0};return!o&&n.vnode&&n.vnode(s),s}function C(e){return e.children}function w(e,t){this.props=e,this.context=t,this.__g=0}function T(e,t){if(t!=null){for(var n;t<e.__k.length;t++)if((n=e.__k[t])&&n.__e)return n.__e;if(typeof e.type!=`function`||e.props.__P)return null}return e.__&&T(e.__,e.__i+1)}function E(e){(8&e.__g||(e.__g|=8,a.push(e),s++))&&o==n.debounceRendering||((o=n.debounceRendering)||queueMicrotask)(D)}function D(){try{for(var e,t,r,i,l,u,d,f=1;a.length;)if(n.__k&&n.__k(),a.length>f&&a.sort(c),e=a.shift(),f=a.length,e&&8&e.__g&&(l=e.__P)&&(i=(t=e.__v).__e,u=[],d=[],(r=y({constructor:p},t)).__v=t.__v+1,n.vnode&&n.vnode(r),M(l,r,t,e.__n,l.namespaceURI,32&t.__u?[i]:null,u,i||T(t),32&t.__u,d),r.__v=t.__v,r.__.__k[r.__i]=r,P(u,r,d),t.__=t.__e=null,r.__e!=i))for(;(r=r.__)&&r.__c&&!r.props.__P;)r.__e=null,r.__k.some(function(e){return e&&(r.__e=e.__e)})}finally{(s=a.length)&&(o||queueMicrotask)(D)}}function ee(e,t,n,r,i,a,o,s,c,l,u){var d,f,p,g,v,y,b,x=r.__k||h;for(_(t)||(t=[t]),c=O(n,t,x,c,y=t.length),d=0;d<y;d++)(p=n.__k[d])!=null&&(f=~p.__i&&x[p.__i]||m,p.__i=d,b=M(e,p,f,i,a,o,s,c,l,u),g=p.__e,(f.ref!=p.ref||8&f.__u)&&(f.ref&&F(f.ref,null,p,f),p.ref&&u.push(p.ref,p.__c||g,p)),v=v||g,!(4&p.__u)||p.__v&&c&&c==f.__e&&typeof p.type==`function`?typeof p.type==`function`&&b!==void 0?c=b:g&&(c=g.nextSibling):c=k(p,c,e,!f.__v),f.__&&(f.__=f.__e=null),p.__u&=-21);return n.__e=v,c}function O(e,t,n,r,i){var a,o,s,c,l,u,d,f,m,h=n.length,g=h,v=0,y=0,b=e.__k=Array(i);for(a=0;a<i;a++)(o=t[a])!=null&&typeof o!=`boolean`&&typeof o!=`function`?(typeof o!=`object`||o.constructor===String?o=b[a]=S(null,o):_(o)?o=b[a]=S(C,{children:o}):o.constructor===p&&o.__b?o=b[a]=S(o.type,o.props,o.key,o.ref,o.__v):b[a]=o,c=a+v,o.__=e,o.__b=e.__b+1,s=null,~(l=o.__i=te(o,n,c,g))&&(g--,(s=n[l])&&(s.__u|=2)),s&&s.__v?(o.__u|=16,l==c-1?v--:l==c+1?v++:l!=c&&(l>c?v--:v++,y=1)):(~l||(i>h?v--:i<h&&v++),typeof o.type!=`function`&&(o.__u|=4))):b[a]=null;if(y){for(u=[],d=[],a=0;a<i;a++)if((o=b[a])&&16&o.__u){for(v=0,f=u.length;v<f;)u[m=v+f>>1]<o.__i?v=m+1:f=m;u[v]=o.__i,d[a]=v+1}for(v=u.length;a--;)d[a]&&(d[a]==v?v--:b[a].__u|=4)}if(g)for(a=0;a<h;a++)!(s=n[a])||2&s.__u||(s.__e==r&&(r=T(s)),ae(s,s));return r}function k(e,t,n,r){var i,a,o,s,c;if(typeof e.type==`function`){if(e.props.__P)return t;if(i=e.__k)for(a=0;a<i.length;a++)(o=i[a])&&(o.__=e,t=k(o,t,n,!1));return t}for(t&&!t.parentNode&&(t=T(e))&&!t.parentNode&&(t=null),s=e.__e,c=t;c&&c.nodeType==8;)c=c.nextSibling;for(s!=c&&(!r&&n.moveBefore&&s.parentNode?n.moveBefore(s,t):n.insertBefore(s,t||null)),t=s;(t=t&&t.nextSibling)&&t.nodeType==8&&!t.data.startsWith(`$s`););return t}function te(e,t,n,r){var i,a=e.key,o=e.type,s=t[n],c=s&&!(2&s.__u);if(s===null&&a==null||c&&a==s.key&&o==s.type)return n;if(r>+!!c){for(i=n-1;i>=0;i--)if((s=t[i])&&!(2&s.__u)&&a==s.key&&o==s.type)return i;for(i=n+1;i<t.length;i++)if((s=t[i])&&!(2&s.__u)&&a==s.key&&o==s.type)return i}return-1}function ne(e,t,n){n??(n=``),t[0]==`-`?e.setProperty(t,n):e[t]=n}function A(e,t,n,r,i){var a,o;if(t==`style`){if(typeof n==`string`)e.style.cssText=n;else{if(typeof r==`string`&&(e.style.cssText=r=``),r)for(t in r)n&&t in n||ne(e.style,t);if(n)for(t in n)r&&n[t]===r[t]||ne(e.style,t,n[t])}}else if(t[0]==`o`&&t[1]==`n`)typeof n!=`function`&&(n=null),(e.__e||(e.__e={}))[t]=n,n&&typeof r==`function`||(o=f[t]||(f[t]=j(t)),(e.__a||(e.__a={}))[t]=d,a=t!=(t=t.replace(u,`$1`)),(t=t.slice(2))[0]<`a`&&(t=t.toLowerCase()),n?e.addEventListener(t,o,a):e.removeEventListener(t,o,a));else{if(i==`http://www.w3.org/2000/svg`)t=t.replace(/xlink(H|:h)/,`h`).replace(/sName$/,`s`);else if(t!=`width`&&t!=`height`&&t!=`href`&&t!=`list`&&t!=`form`&&t!=`tabIndex`&&t!=`download`&&t!=`rowSpan`&&t!=`colSpan`&&t!=`role`&&t!=`popover`&&t in e)try{e[t]=n??``;return}catch{}if(typeof n==`function`)return;n==null||!1===n&&t[4]!=`-`?e.removeAttribute(t):e.setAttribute(t,t==`popover`&&n==1?``:n)}}function j(e){return function(t){var r=this.__e;if(r){if(r=r[e],t[l]==null)t[l]=d++;else if(t[l]<this.__a[e])return;return r(n.event?n.event(t):t)}}}function M(e,t,r,i,a,o,s,c,l,u){var d,f,m,g,_,v,x,S,E,D,O,k,te,ne,A,j,M,P,F=t.type;if(t.constructor!==p)return null;128&r.__u&&(l=32&r.__u,d=r.__c.__z)&&(t.__u|=l,f=o=[],d.nodeType==8?c=N(d,o):o.push(d),c=o[0]||c),(d=n.__b)&&d(t);e:if(typeof F==`function`){m=s.length;try{if(S=t.props,E=(d=F.prototype)&&d.render,D=(d=F.contextType)&&i[d.__c],O=d?D?D.props.value:d.__:i,(g=r.__c)?(t.__c=g,2&g.__g&&(g.__g|=1)):(E?t.__c=g=new F(S,O):(t.__c=g=new w(S,O),g.constructor=F,g.render=oe),D&&D.sub(g),g.state||(g.state={}),g.__n=i,g.__g|=8,g.__h=[],g.__k=[]),E&&(g.__s||(g.__s=g.state),F.getDerivedStateFromProps&&(g.__s==g.state&&(g.__s=y({},g.__s)),y(g.__s,F.getDerivedStateFromProps(S,g.__s)))),_=g.props,v=g.state,g.__v=t,r.__c){if(S!==_&&E&&!F.getDerivedStateFromProps&&g.componentWillReceiveProps&&g.componentWillReceiveProps(S,O),t.__v==r.__v&&!(8&g.__g)||!(4&g.__g)&&g.shouldComponentUpdate&&!1===g.shouldComponentUpdate(S,g.__s,O)){t.__v!=r.__v&&(g.props=S,g.state=g.__s,g.__g&=-9),t.__e=r.__e,t.__k=r.__k,t.__k.some(function(e){e&&(e.__=t)}),h.push.apply(g.__h,g.__k),g.__k=[],g.__h.length&&s.push(g),c=T(r);break e}g.componentWillUpdate&&g.componentWillUpdate(S,g.__s,O),E&&g.componentDidUpdate&&g.__h.push(function(){g.componentDidUpdate(_,v,x)})}else E&&!F.getDerivedStateFromProps&&g.componentWillMount&&g.componentWillMount(),E&&g.componentDidMount&&g.__h.push(g.componentDidMount);g.context=O,g.props=S,g.__P=e,g.__g&=-5,k=n.__r,te=E?1:25;do g.__g&=-9,k&&k(t),d=g.render(g.props,g.state=g.__s,g.context);while(8&g.__g&&--te);E&&(h.push.apply(g.__h,g.__k),g.__k=[]),g.state=g.__s,g.getChildContext&&(i=y({},i,g.getChildContext())),E&&r.__c&&g.getSnapshotBeforeUpdate&&(x=g.getSnapshotBeforeUpdate(_,v)),ne=d&&d.type===C&&d.key==null?d.props.children:d,S.__P&&(d=c,a=(e=S.__P).namespaceURI,l=o=null,r.props&&r.props.__P!=e&&(r.__k.some(function(e){e&&ae(e,e)}),r.__k=null),c=r.__k&&T(r,0)),c=ee(e,ne,t,r,i,a,o,s,c,l,u),S.__P&&(t.__e=null,c=d),t.__u&=-161,f&&f.some(b),g.__h.length&&s.push(g),1&g.__g&&(g.__g&=-4)}catch(e){if(s.length=m,t.__v=null,l||o){if(e&&e.then){if(t.__u|=128|l,o){for(~(M=o.indexOf(c||void 0))||(M=o.length);(P=o[M-1])&&P.nodeType==8;)M--;for(;M<o.length;M++)if(P=o[M]){if(o[M]=null,A){if(P==j)break}else{if(P.nodeType!=8)break;P.data.startsWith(`$s`)&&(j=N(A=P))}}}if(!A){for(;c&&c.nodeType==8&&c.nextSibling;)c=c.nextSibling;A=c}(d=N(A=t.__c.__z||(t.__c.__z=A)))?(t.__e=A,c=d):t.__e=c,c=c&&c.nextSibling}else o&&o.some(b)}else t.__e=r.__e;t.__k||(t.__k=r.__k||[]),t.__k.some(function(e){e&&(e.__=t)}),e&&e.then||re(t),(d=r.__c)&&d.__v!=t&&((t.__c=d).__v=t),n.__e(e,t,r)}}else c=t.__e=ie(r.__e,t,r,i,a,o,s,l,u,e);return(d=n.diffed)&&d(t),c}function N(e,t){if(e&&e.nodeType==8&&e.data.startsWith(`$s`))for(var n=1;e=e.nextSibling;){if(e.nodeType==8){if(e.data.startsWith(`$s`))n++;else if(e.data.startsWith(`/$s`)&&!--n)return e}t&&t.push(e)}}function re(e){e&&(e.__c&&(e.__c.__g|=4),e.__k&&e.__k.some(re))}function P(e,t,r){for(var i=0;i<r.length;)F(r[i++],r[i++],r[i++]);n.__c&&n.__c(t,e),e.some(function(t){try{e=t.__h,t.__h=[],e.some(function(e){e.call(t)})}catch(e){n.__e(e,t.__v)}})}function ie(e,t,r,i,a,o,s,c,l,u){var d,f,p,h,_,y,x,S,C=r.props||m,w=t.props,E=t.type;if(E==`svg`?a=`http://www.w3.org/2000/svg`:E==`math`?a=`http://www.w3.org/1998/Math/MathML`:a||(a=`http://www.w3.org/1999/xhtml`),o){for(d=0;d<o.length;d++)if((_=o[d])&&(E?_.localName==E:_.nodeType==3)){e=_,o[d]=null;break}}if(!e){if(S=u.ownerDocument||document,!E)return S.createTextNode(w);e=S.createElementNS(a,E,w.is?w:u),c&&(n.__m&&n.__m(t,o),c=!1),o=null}if(E){if(u=E==`template`&&e.content||e,o=E==`textarea`&&w.defaultValue!=null?null:o&&v.call(u.childNodes),!c&&o)for(C={},d=0;d<e.attributes.length;d++)C[(_=e.attributes[d]).name]=_.value;for(d in C)_=C[d],d==`dangerouslySetInnerHTML`?p=_:d==`children`||d in w||d==`value`&&`defaultValue`in w||d==`checked`&&`defaultChecked`in w||A(e,d,null,_,a);for(d in w)_=w[d],d==`children`?h=_:d==`dangerouslySetInnerHTML`?f=_:d==`value`?y=_:d==`checked`?x=_:c&&typeof _!=`function`||C[d]===_||A(e,d,_,C[d],a);f?(c||p&&(f.__html==p.__html||f.__html==e.innerHTML)||(e.innerHTML=f.__html),t.__k=[]):(p&&(e.textContent=``),(E==`foreignObject`||a==`http://www.w3.org/1998/Math/MathML`&&g.test(E))&&(a=`http://www.w3.org/1999/xhtml`),ee(u,h,t,r,i,a,o,s,o?o[0]:r.__k&&T(r,0),c,l),o&&o.some(b)),c&&E!=`textarea`||(d=`value`,E==`progress`&&y==null?e.removeAttribute(d):y==null||y===e[d]&&(E!=`progress`||y)||A(e,d,y,C[d],a),d=`checked`,x!=null&&x!=e[d]&&A(e,d,x,C[d],a))}else C===w||c&&e.data==w||(e.data=w);return e}function F(e,t,r,i){try{typeof e==`function`?t?t.__x=e(t)||1:i&&(i=i.__c||i.__e)&&(t=i.__x)&&(i.__x=null,typeof t==`function`?t():e(null)):e.current=t}catch(e){n.__e(e,r)}}function ae(e,t,r){var i,a,o,s;if(n.unmount&&n.unmount(e),!(i=e.ref)||i.current&&i.current!=e.__e||F(i,null,t,e),i=e.__c){if(i.componentWillUnmount)try{i.componentWillUnmount()}catch(e){n.__e(e,t)}i.__P=i.__n=null}if(i=e.__k)for(s=0;s<i.length;s++)i[s]&&ae(i[s],t,typeof e.type!=`function`||r&&!e.props.__P);r||((i=e.__c)&&(i=i.__z)&&(a=N(i,o=[]))&&(i==e.__e&&o.some(b),b(a),b(i)),b(e.__e)),e.__e=e.__c=e.__=null}function oe(e,t,n){return this.constructor(e,n)}function se(e,t){var r,i,a,o;n.__&&n.__(e,t),t.nodeType==9&&(t=t.documentElement),i=(r=e&&32&e.__u)?null:t.__k,t.__k=S(C,{children:[e]}),a=[],o=[],M(t,t.__k,i||m,m,t.namespaceURI,i?null:t.firstChild?v.call(t.childNodes):null,a,i?i.__e:t.firstChild,r,o),P(a,t.__k,o),t.__k.props.children=null}n={__e:function(e,t,n,r){for(var i,a,o;t=t.__;)if((i=t.__c)&&(t=i.__v)&&!(1&i.__g)){i.__g|=4;try{if((o=(a=i.constructor)&&a.getDerivedStateFromError)&&i.setState(a.getDerivedStateFromError(e)),i.componentDidCatch&&(i.componentDidCatch(e,r||{}),o=1),o&&8&i.__g)return void(i.__g|=2)}catch(t){e=t}}throw s=0,e}},r=0,i=function(e){return e!=null&&e.constructor===p},w.prototype.setState=function(e,t){var n=this.__s;n&&n!=this.state||(n=this.__s=y({},this.state)),typeof e==`function`&&(e=e(y({},n),this.props)),e&&(y(n,e),this.__v&&(t&&this.__k.push(t),E(this)))},w.prototype.forceUpdate=function(e){this.__v&&(this.__g|=4,e&&this.__h.push(e),E(this))},w.prototype.render=C,a=[],s=0,c=function(e,t){return e.__v.__b-t.__v.__b},l=Symbol(),u=/(PointerCapture)$|Capture$/i,d=0,f={};var ce=function(e,t,n,r){var i;t[0]=0;for(var a=1;a<t.length;a++){var o=t[a++],s=t[a]?(t[0]|=o?1:2,n[t[a++]]):t[++a];o===3?r[0]=s:o===4?r[1]=Object.assign(r[1]||{},s):o===5?(r[1]=r[1]||{})[t[++a]]=s:o===6?r[1][t[++a]]+=s+``:o?(i=e.apply(s,ce(e,s,n,[``,null])),r.push(i),s[0]?t[0]|=2:(t[a-2]=0,t[a]=i)):r.push(s)}return r},le=new Map;function ue(e){var t=le.get(this);return t||(t=new Map,le.set(this,t)),(t=ce(this,t.get(e)||(t.set(e,t=function(e){for(var t,n,r=1,i=``,a=``,o=[0],s=function(e){r===1&&(e||(i=i.replace(/^\s*\n\s*|\s*\n\s*$/g,``)))?o.push(0,e,i):r===3&&(e||i)?(o.push(3,e,i),r=2):r===2&&i===`...`&&e?o.push(4,e,0):r===2&&i&&!e?o.push(5,0,!0,i):r>=5&&((i||!e&&r===5)&&(o.push(r,0,i,n),r=6),e&&(o.push(r,e,0,n),r=6)),i=``},c=0;c<e.length;c++){c&&(r===1&&s(),s(c));for(var l=0;l<e[c].length;l++)t=e[c][l],r===1?t===`<`?(s(),o=[o],r=3):i+=t:r===4?i===`--`&&t===`>`?(r=1,i=``):i=t+i[0]:a?t===a?a=``:i+=t:t===`"`||t===`'`?a=t:t===`>`?(s(),r=1):r&&(t===`=`?(r=5,n=i,i=``):t===`/`&&(r<5||e[c][l+1]===`>`)?(s(),r===3&&(o=o[0]),r=o,(o=o[0]).push(2,0,r),r=0):t===` `||t===`	`||t===`
`||t===`\r`?(s(),r=2):i+=t),r===3&&i===`!--`&&(r=4,o=o[0])}return s(),o}(e)),t),arguments,[])).length>1?t:t[0]}var I=ue.bind(x),de,L,fe,R=Object.is,pe=0,me=[],he=[],z=n,ge=z.__r,_e=z.diffed,ve=z.__c,ye=z.unmount;function be(e){var t=de++;z.__h&&z.__h(L,t,pe||e),pe=0;var n=L.__H||(L.__H={__:[],__h:[]});return n.__[t]||(n.__[t]={})}function B(e){return pe=1,xe(Fe,e)}function xe(e,t,n){var r,i=be(2);return i.t=e,i.__c||(i.__=[n?n(t):Fe(void 0,t),function(e){var t=(i.__N||i.__)[0],n=i.t(t,e);R(t,n)||(i.__N=[n,i.__[1]],i.__c.setState({}))}],i.__c=L,L.__f||(L.__f=!0,L.shouldComponentUpdate=(r=L.shouldComponentUpdate,function(e,t,n){var i=this.__H;if(!i)return!0;var a=!1,o=this.props!=e;if(i.__.some(function(e){e.__N&&(a=!0,R(e.__[0],e.__N[0])||(o=!0))}),r){var s=r.call(this,e,t,n);return a?s||o:s}return!a||o}))),i.__}function Se(e,t){var n=be(3);!z.__s&&Pe(n.__H,t)&&(n.__P=!0,n.__=e,n.u=t,L.__H.__h.push(n))}function Ce(e,t){var n=be(4);!z.__s&&Pe(n.__H,t)&&(n.__P=!1,n.__=e,n.u=t,L.__h.push(n))}function we(e){return pe=5,Te(function(){return{current:e}},[])}function Te(e,t){var n=be(7);return Pe(n.__H,t)&&(n.__=e(),n.__H=t),n.__}function Ee(){for(var e=be(11),t=L.__v;!e.__;){var n=t.__c||t,r=n.__m||!t.__&&(n.__m=[`P0`,0]);r&&(e.__=r[0]+`-`+r[1]++),t=t.__}return e.__}function De(e){for(var t,n=[],r=function(){try{Me(t)}catch(r){e?z.__e(r,{__:(t=t.__P)&&t.__v}):(t.__c=function(){throw r},n.push(t))}};t=he.shift();)r();he=n}function Oe(){var e;do for(De(1);e=me.shift();){var t=e.__H;if(e.__P&&t)try{t.__h.some(Me),t.__h.some(Ne),t.__h=[]}catch(n){t.__h=[],z.__e(n,e.__v)}}while(he.length)}z.__k=De,z.__r=function(e){ge&&ge(e);var t=e.__c,n=t.__H;n&&(L==t?t.__h=[]:(n.__h.some(Me),n.__h.some(Ne)),n.__h=[],n.__.some(function(e){e.__N&&(e.__=e.__N),e.u=e.__N=void 0})),L=t,de=0},z.diffed=function(e){_e&&_e(e);var t=e.__c;t&&t.__H&&(t.__H.__h.length&&je(me.push(t)),t.__H.__.some(function(e){e.u&&(e.__H=e.u)})),L=null},z.__c=function(e,t){t.some(function(e){try{e.__h.some(Me),e.__h=e.__h.filter(function(e){return!e.__||Ne(e)})}catch(t){e.__h=[function(){throw t}]}}),ve&&ve(e,t)},z.unmount=function(e){ye&&ye(e);var t,n,r=e.__c;r&&r.__H&&(r.__H.__.some(function(r){try{if(r.__P&&r.__c){if(n===void 0){for(n=e.__;n&&(!n.__c||!n.__c.__P);)n=n.__;n=n&&n.__c}r.__P=n,je(he.push(r))}else Me(r)}catch(e){t=e}}),r.__H=void 0,t&&z.__e(t,r.__v))};var ke=typeof requestAnimationFrame==`function`;function Ae(e){var t=function(){clearTimeout(n),ke&&cancelAnimationFrame(r),setTimeout(e)},n=setTimeout(t,35),r=ke&&requestAnimationFrame(t)}function je(e){e!=1&&fe==z.requestAnimationFrame||((fe=z.requestAnimationFrame)||Ae)(Oe)}function Me(e){var t=e.__c;typeof t==`function`&&(e.__c=void 0,t())}function Ne(e){e.__c=e.__()}function Pe(e,t){return!e||e.length!=t.length||t.some(function(t,n){return!R(t,e[n])})}function Fe(e,t){return typeof t==`function`?t(e):t}var Ie=Symbol.for(`preact-signals`);function Le(){if(H>1)H--;else{var e,t=!1;for((function(){var e=Ge;for(Ge=void 0;e!==void 0;){var t=e.S;if(t.v===e.v)for(var n=t.t;n!==void 0;n=n.x)n.i===e.i&&(n.i=t.i);e=e.o}})();Ve!==void 0;){var n=Ve;for(Ve=void 0,He++;n!==void 0;){var r=n.u;if(n.u=void 0,n.f&=-3,!(8&n.f)&&Je(n))try{n.c()}catch(n){t||(e=n,t=!0)}n=r}}if(He=0,H--,t)throw e}}function Re(e){if(H>0)return e();We=++Ue,H++;try{return e()}finally{Le()}}var ze,V=void 0;function Be(e){var t=V,n=ze;V=void 0,ze=void 0;try{return e()}finally{V=t,ze=n}}var Ve=void 0,H=0,He=0,Ue=0,We=0,Ge=void 0,Ke=0;function qe(e){if(V!==void 0){var t=e.n;if(t===void 0||t.t!==V)return t={i:0,S:e,p:V.s,n:void 0,t:V,e:void 0,x:void 0,r:t},V.s!==void 0&&(V.s.n=t),V.s=t,e.n=t,32&V.f&&e.S(t),t;if(t.i===-1)return t.i=0,t.n!==void 0&&(t.n.p=t.p,t.p!==void 0&&(t.p.n=t.n),t.p=V.s,t.n=void 0,V.s.n=t,V.s=t),t}}function U(e,t){this.v=e,this.i=0,this.n=void 0,this.t=void 0,this.l=0,this.W=t?.watched,this.Z=t?.unwatched,this.name=t?.name}U.prototype.brand=Ie,U.prototype.h=function(){return!0},U.prototype.S=function(e){var t=this,n=this.t;n!==e&&e.e===void 0&&(e.x=n,this.t=e,n===void 0?Be(function(){var e;(e=t.W)==null||e.call(t)}):n.e=e)},U.prototype.U=function(e){var t=this;if(this.t!==void 0){var n=e.e,r=e.x;n!==void 0&&(n.x=r,e.e=void 0),r!==void 0&&(r.e=n,e.x=void 0),e===this.t&&(this.t=r,r===void 0&&Be(function(){var e;(e=t.Z)==null||e.call(t)}))}},U.prototype.subscribe=function(e){var t=this;return nt(function(){var n=t.value;Be(function(){return e(n)})},{name:`sub`})},U.prototype.valueOf=function(){return this.value},U.prototype.toString=function(){return this.value+``},U.prototype.toJSON=function(){return this.value},U.prototype.peek=function(){var e=this;return Be(function(){return e.value})},Object.defineProperty(U.prototype,"value",{get:function(){var e=qe(this);return e!==void 0&&(e.i=this.i),this.v},set:function(e){if(e!==this.v){if(He>100)throw Error(`Cycle detected`);(function(e){H!==0&&He===0&&e.l!==We&&(e.l=We,Ge={S:e,v:e.v,i:e.i,o:Ge})})(this),this.v=e,this.i++,Ke++,H++;try{for(var t=this.t;t!==void 0;t=t.x)t.t.N()}finally{Le()}}}});function W(e,t){return new U(e,t)}function Je(e){for(var t=e.s;t!==void 0;t=t.n)if(t.S.i!==t.i||!t.S.h()||t.S.i!==t.i)return!0;return!1}function Ye(e){for(var t=e.s;t!==void 0;t=t.n){var n=t.S.n;if(n!==void 0&&(t.r=n),t.S.n=t,t.i=-1,t.n===void 0){e.s=t;break}}}function Xe(e){for(var t=e.s,n=void 0;t!==void 0;){var r=t.p;t.i===-1?(t.S.U(t),r!==void 0&&(r.n=t.n),t.n!==void 0&&(t.n.p=r)):n=t,t.S.n=t.r,t.r!==void 0&&(t.r=void 0),t=r}e.s=n}function G(e,t){U.call(this,void 0,t),this.x=e,this.s=void 0,this.g=Ke-1,this.f=4}G.prototype=new U,G.prototype.h=function(){if(this.f&=-3,1&this.f)return!1;if((36&this.f)==32||(this.f&=-5,this.g===Ke))return!0;if(this.g=Ke,this.f|=1,this.i>0&&!Je(this))return this.f&=-2,!0;var e=V;try{Ye(this),V=this;var t=this.x();(16&this.f||this.v!==t||this.i===0)&&(this.v=t,this.f&=-17,this.i++)}catch(e){this.v=e,this.f|=16,this.i++}return V=e,Xe(this),this.f&=-2,!0},G.prototype.S=function(e){if(this.t===void 0){this.f|=36;for(var t=this.s;t!==void 0;t=t.n)t.S.S(t)}U.prototype.S.call(this,e)},G.prototype.U=function(e){if(this.t!==void 0&&(U.prototype.U.call(this,e),this.t===void 0)){this.f&=-33;for(var t=this.s;t!==void 0;t=t.n)t.S.U(t)}},G.prototype.N=function(){if(!(2&this.f)){this.f|=6;for(var e=this.t;e!==void 0;e=e.x)e.t.N()}},Object.defineProperty(G.prototype,"value",{get:function(){if(1&this.f)throw Error(`Cycle detected`);var e=qe(this);if(this.h(),e!==void 0&&(e.i=this.i),16&this.f)throw this.v;return this.v}});function Ze(e,t){return new G(e,t)}function Qe(e){var t=e.j;if(e.j=void 0,typeof t==`function`){H++;var n=V;V=void 0;try{t()}catch(t){throw e.f&=-2,e.f|=8,$e(e),t}finally{V=n,Le()}}}function $e(e){for(var t=e.s;t!==void 0;t=t.n)t.S.U(t);e.x=void 0,e.s=void 0,Qe(e)}function et(e){if(V!==this)throw Error(`Out-of-order effect`);Xe(this),V=e,this.f&=-2;try{8&this.f&&$e(this)}finally{Le()}}function tt(e,t){this.x=e,this.j=void 0,this.s=void 0,this.u=void 0,this.f=32,this.name=t?.name,ze&&ze.push(this)}tt.prototype.c=function(){var e=this.S();try{if(8&this.f||this.x===void 0)return;var t=this.x();typeof t==`function`&&(this.j=t)}finally{e()}},tt.prototype.S=function(){if(1&this.f)throw Error(`Cycle detected`);this.f|=1,this.f&=-9,Qe(this),Ye(this),H++;var e=V;return V=this,et.bind(this,e)},tt.prototype.N=function(){2&this.f||(this.f|=2,this.u=Ve,Ve=this)},tt.prototype.d=function(){this.f|=8,1&this.f||$e(this)},tt.prototype.dispose=function(){this.d()};function nt(e,t){var n=new tt(e,t);try{n.c()}catch(e){throw n.d(),e}var r=n.d.bind(n);return r[Symbol.dispose]=r,r}var rt,it,at=typeof window<`u`&&!!window.__PREACT_SIGNALS_DEVTOOLS__,ot=[];nt(function(){rt=this.N})();function st(e,t){n[e]=t.bind(null,n[e]||function(){})}function ct(e){if(it){var t=it;it=void 0,t()}it=e&&e.S()}function lt(e){var t=this,n=e.data,r=dt(n);r.name=`ReactiveDom`,r.value=n;var a=Te(function(){for(var e=t,n=t.__v;n=n.__;)if(n.__c){n.__c.__$f|=4;break}var a=Ze(function(){var e=r.value.value;return e===0?0:!0===e?``:e||``}),o=Ze(function(){return!Array.isArray(a.value)&&!i(a.value)}),s=nt(function(){if(this.N=mt,o.value){var t=a.value;e.__v&&e.__v.__e&&e.__v.__e.nodeType===3&&(e.__v.__e.data=t)}}),c=t.__$u.d;return t.__$u.d=function(){s(),c.call(this)},[o,a]},[]),o=a[0],s=a[1];return o.value?s.peek():s.value}lt.displayName=`ReactiveTextNode`,Object.defineProperties(U.prototype,{constructor:{configurable:!0,value:x(C,null).constructor},type:{configurable:!0,value:lt},props:{configurable:!0,get:function(){var e=this;return{data:{get value(){return e.value}}}}},__b:{configurable:!0,value:1}}),st(`__b`,function(e,t){if(ct(),typeof t.type==`string`){var n,r=t.props;for(var i in r)if(i!==`children`){var a=r[i];a instanceof U&&(n||(t.__np=n={}),n[i]=a,r[i]=a.peek())}}e(t)}),st(`__r`,function(e,t){if(e(t),t.type!==C){ct();var n,r=t.__c;r&&(r.__$f&=-2,(n=r.__$u)===void 0&&(r.__$u=n=function(e,t){var n;return nt(function(){n=this},{name:t}),n.c=e,n}(function(e){return function(){var t;at&&((t=this.y)==null||t.call(this)),e.__$f|=1,e.setState({})}}(r),typeof t.type==`function`?t.type.displayName||t.type.name:``))),ct(n)}}),st(`__e`,function(e,t,n,r){ct(),e(t,n,r)}),st(`diffed`,function(e,t){ct();var n;if(typeof t.type==`string`&&(n=t.__e)){var r=t.__np,i=t.props,a=n.U;if(a)for(var o in a){var s=a[o];s===void 0||r&&o in r||(s.d(),a[o]=void 0)}if(r)for(var c in a||(a={},n.U=a),r){var l=a[c],u=r[c];l===void 0?(l=ut(n,c,u,i),a[c]=l):l.o(u,i)}}e(t)});function ut(e,t,n,r){var i=t in e&&e.ownerSVGElement===void 0,a=W(n);return{o:function(e,t){a.value=e,r=t},d:nt(function(){this.N=mt;var n=a.value.value;r[t]!==n&&(r[t]=n,i?e[t]=n:n!=null&&(!1!==n||t[4]===`-`)?e.setAttribute(t,n):e.removeAttribute(t))})}}st(`unmount`,function(e,t){if(typeof t.type==`string`){var n=t.__e;if(n){var r=n.U;if(r)for(var i in n.U=void 0,r){var a=r[i];a&&a.d()}}var o=t.__np;if(o){var s=t.props;for(var c in o)s[c]=o[c]}t.__np=void 0}else{var l=t.__c;if(l){l.__$f|=8;var u=l.__$u;u&&(l.__$u=void 0,u.d())}}e(t)}),st(`__h`,function(e,t,n,r){r<3&&(t.__$f|=2),e(t,n,r)}),w.prototype.shouldComponentUpdate=function(e,t){if(this.__R)return!0;var n=this.__$u,r=n&&n.s!==void 0;for(var i in t)return!0;if(this.__f||typeof this.u==`boolean`&&!0===this.u){var a=2&this.__$f;if(!(r||a||4&this.__$f)||1&this.__$f)return!0}else if(!(r||4&this.__$f)||3&this.__$f)return!0;for(var o in e)if(o!==`__source`&&e[o]!==this.props[o])return!0;for(var s in this.props)if(!(s in e))return!0;return!1};function dt(e,t){return Te(function(){return W(e,t)},[])}var ft=function(e){queueMicrotask(function(){queueMicrotask(e)})};function pt(){Re(function(){for(var e;e=ot.shift();)rt.call(e)})}function mt(){ot.push(this)===1&&(n.requestAnimationFrame||ft)(pt)}var ht=t({TEXT_ACCESS_OFF:()=>vt,TEXT_ACCESS_OFF_HEADLESS:()=>xt,TEXT_NOT_SIGNED_IN:()=>gt,TEXT_NOT_SIGNED_IN_HEADLESS:()=>bt,TEXT_RECONNECTING:()=>yt,TEXT_UNREACHABLE:()=>_t,accessOffText:()=>kt,api:()=>q,call:()=>Et,copyText:()=>Ot,createTransport:()=>Ct,errorText:()=>K,inAppWindow:()=>Tt,subscribe:()=>Dt}),gt=`This browser isn't signed in to TavreluneQuenvale. Use "Open in Browser" in the tray icon menu to open the control panel.`,_t=`Could not reach TavreluneQuenvale. Make sure the app is running.`,vt=`Browser access was turned off. To use the control panel here again, turn it back on from the Dashboard in the TavreluneQuenvale window, then choose "Open in Browser" in the tray icon menu.`,yt=`Lost the connection to TavreluneQuenvale. Reconnecting…`,bt=`This browser isn't signed in to TavreluneQuenvale. Run tavrelunequenvale again in a terminal to get a new sign-in link.`,xt=`Browser access was turned off. Run tavrelunequenvale again in a terminal to turn it back on and get a new sign-in link.`;function K(e){if(typeof e==`string`)return e;if(e instanceof Error)return e.message;try{let t=JSON.stringify(e);return t===void 0?String(e):t}catch{return String(e)}}var St={getState:[`get_state`],updateSettings:[`update_settings`,`settings`],setDuckdnsToken:[`set_duckdns_token`,`token`],renewCertificate:[`renew_certificate`],jellyfinRetry:[`jellyfin_retry`],jellyfinSetup:[`jellyfin_setup`,`serverName`,`username`,`password`],jellyfinLogin:[`jellyfin_login`,`username`,`password`],jellyfinLogout:[`jellyfin_logout`],jellyfinLibraries:[`jellyfin_libraries`],jellyfinAddLibrary:[`jellyfin_add_library`,`name`,`collectionType`,`path`],jellyfinRemoveLibrary:[`jellyfin_remove_library`,`name`],jellyfinAddPath:[`jellyfin_add_path`,`library`,`path`],jellyfinRemovePath:[`jellyfin_remove_path`,`library`,`path`],jellyfinRescan:[`jellyfin_rescan`],getLogs:[`get_logs`],clearLogs:[`clear_logs`],openUrl:[`open_url`,`url`],openFolder:[`open_folder`,`which`],pickFolder:[`pick_folder`],getAutostart:[`get_autostart`],setAutostart:[`set_autostart`,`enabled`],openInBrowser:[`open_in_browser`],checkForUpdate:[`check_for_update`],installUpdate:[`install_update`],quit:[`quit_app`]};function Ct(e={}){let t=e.global??globalThis,n=t.__TQ_HOSTED__===!0,r=()=>t.__TQ_BRIDGE__,i=(...n)=>(e.fetch??t.fetch).call(t,...n),a=!1,o=null,s=null,c=()=>a?bt:gt,l=()=>a?xt:vt,u=e=>{s=e,o.connection(e)};function d(e){a||e.headers?.get?.(`X-QORV-Headless`)!==`1`||(a=!0,o&&s===`This browser isn't signed in to TavreluneQuenvale. Use "Open in Browser" in the tray icon menu to open the control panel.`&&u(bt))}async function f(e,t){if(n)return r().invoke(e,t??{});let a;try{a=await i(`/api/invoke/`+e,{method:`POST`,headers:{"Content-Type":`application/json`,"X-QORV":`1`},body:JSON.stringify(t??{}),credentials:`same-origin`})}catch{throw _t}if(d(a),a.status===401)throw c();let o=null;try{let e=await a.text();o=e===``?null:JSON.parse(e)}catch{o=null}if(a.status<200||a.status>299)throw typeof o==`string`?o:`Request failed (HTTP ${a.status})`;return o}async function p(i){if(o=i,n){let e=r();await e.listen(`status`,e=>o.status(e)),await e.listen(`log`,e=>o.log(e));return}let a=e.EventSource??t.EventSource,s=new a(`/api/events`),l=!1;s.addEventListener(`status`,e=>o.status(JSON.parse(e.data))),s.addEventListener(`log`,e=>o.log(JSON.parse(e.data))),s.addEventListener(`resync`,()=>o.resync()),s.addEventListener(`open`,()=>{u(null),l&&o.resync(),l=!0}),s.addEventListener(`error`,()=>{u(s.readyState===(a.CLOSED??2)?c():yt)})}async function m(i){return n?r().writeText(i):(e.clipboard??t.navigator?.clipboard).writeText(i)}let h={};for(let[e,[t,...n]]of Object.entries(St))h[e]=(...e)=>{if(n.length===0)return f(t);let r={};return n.forEach((t,n)=>{r[t]=e[n]}),f(t,r)};return n||(h.openUrl=async n=>((e.open??t.open).call(t,n,`_blank`,`noopener,noreferrer`),null)),{inAppWindow:n,call:f,subscribe:p,copyText:m,errorText:K,api:h,accessOffText:l}}var wt=Ct(),Tt=wt.inAppWindow,Et=wt.call,Dt=wt.subscribe,Ot=wt.copyText,q=wt.api,kt=wt.accessOffText,At=3e3,jt=7e3;function J(e){return e===void 0?void 0:JSON.parse(JSON.stringify(e))}function Mt(e,t){return e?new Date(e*1e3).toLocaleDateString(t,{year:`numeric`,month:`short`,day:`numeric`}):`–`}function Nt(e){let t=Math.max(0,Math.floor(Number(e)||0));return t>=1e9?(Math.floor((t+5e6)/1e7)/100).toFixed(2)+` GB`:String(Math.floor((t+5e5)/1e6))+` MB`}var Pt=[{concerns:e=>({...e.syncplay,upnp:void 0}),failure:e=>e.syncplay?.error&&[`the Syncplay server failed`,e.syncplay.error]},{concerns:e=>({...e.jellyfin,upnp:void 0}),failure:e=>e.jellyfin?.phase===`error`&&e.jellyfin.error&&[`Jellyfin failed`,e.jellyfin.error]},{concerns:e=>e.tls,failure:e=>e.tls?.error&&[`the certificate failed`,e.tls.error]},{concerns:e=>[e.syncplay.upnp,e.syncplay.port,e.jellyfin.upnp,e.jellyfin.httpPort,e.jellyfin.httpsPort],failure:e=>{let t=e.upnp;if(!t?.active)return null;let n=(t.mappings??[]).find(e=>e.state===`error`&&e.error);return n?[`forwarding ${n.label} (TCP ${n.port}) failed`,n.error]:t.error&&[`port forwarding failed`,t.error]}}];function Ft(e,t,n){for(let r of Pt){if(JSON.stringify(r.concerns(e))===JSON.stringify(r.concerns(t)))continue;let i=r.failure(n);if(i)return{text:`Saved, but ${i[0]}: ${i[1]}`,error:i[1]}}return null}var It=Symbol(`failed`);function Lt(e={}){let t=e.transport??ht,n=e.setTimeout??((e,t)=>globalThis.setTimeout(e,t)),r=e.clearTimeout??(e=>globalThis.clearTimeout(e)),i=W(null),a=W([]),o=W(null),s=W(null),c=W(null),l=null,u={get snap(){return i.value},set snap(e){i.value=e},get logs(){return a.value},set logs(e){a.value=e},get toast(){return o.value},get connection(){return s.value},get reveal(){return c.value},FAILED:It,async init(){await t.subscribe({status:e=>{i.value=e},log:e=>{let t=a.peek(),n=t.length>=2e3?t.slice(t.length-1999):t.slice();n.push(e),a.value=n},resync:()=>{u.reload().catch(()=>{})},connection:e=>{let n=i.peek(),r=t.accessOffText?t.accessOffText():vt;s.value=e&&n&&n.settings?.browser?.enabled===!1?r:e}}),await u.reload()},async reload(){i.value=await t.api.getState(),a.value=await t.api.getLogs()},notify(e,t=`ok`){o.value={text:e,kind:t},l!==null&&r(l),l=n(()=>{l=null,o.value=null},t===`err`?jt:At)},async save(e,n){let r=i.peek();if(r===null)return!1;let a=J(r.settings);e(a);let o;try{o=await t.api.updateSettings(a)}catch(e){return u.notify(K(e),`err`),!1}i.value=o;let s=Ft(r.settings,a,o);return s?(u.notify(s.text,`err`),c.value={text:s.error}):n&&u.notify(n,`ok`),!0},async run(e,t){let n;try{n=await e()}catch(e){return u.notify(K(e),`err`),It}return t&&u.notify(t,`ok`),n}};return u}var Y=Lt();function Rt(e){let t=e(),n=W(J(t)),r=W(0),i=J(t),a=new Proxy({},{get(e,t){return r.value,i[t]},set(e,t,n){return i[t]=n,r.value++,!0},has(e,t){return t in i},ownKeys(){return r.value,Reflect.ownKeys(i)},getOwnPropertyDescriptor(e,t){let n=Reflect.getOwnPropertyDescriptor(i,t);return n&&{...n,configurable:!0}}}),o=Ze(()=>(r.value,JSON.stringify(i)!==JSON.stringify(n.value)));return{draft:a,get dirty(){return o.value},reset(){i=J(n.peek()),r.value++},values(){return J(i)},dispose:nt(()=>{let t=e(),a=JSON.stringify(t);Be(()=>{a!==JSON.stringify(n.value)&&(o.value||(i=J(t),r.value++),n.value=J(t))})})}}var X=(e,t)=>({kind:e,text:t});function zt(e,t){return t?Math.floor(e/t*100):0}function Bt(e){let t=e.syncplay;return t.running?t.users===0?X(`ok`,`Running`):t.users===1?X(`ok`,`1 user`):X(`ok`,`${t.users} users`):t.error?X(`err`,`Error`):X(``,`Off`)}function Vt(e){let t=e.jellyfin;switch(t.phase){case`running`:return X(`ok`,`Running`);case`downloading`:return t.progress?X(`busy`,`Downloading ${zt(t.progress.downloaded,t.progress.total)}% of ${Nt(t.progress.total)}`):X(`busy`,`Downloading`);case`installing`:return X(`busy`,`Installing`);case`starting`:return X(`busy`,`Starting`);case`stopping`:return X(`busy`,`Stopping`);case`error`:return X(`err`,`Error`);default:return X(``,`Off`)}}function Ht(e){let t=e.tls;switch(t.phase){case`ready`:return t.error?X(`warn`,`Renewal failed`):t.staging?X(`warn`,`Test certificate`):X(`ok`,`Certificate active`);case`issuing`:return X(`busy`,`Getting certificate`);case`incomplete`:return X(`warn`,`Needs setup`);case`error`:return X(`err`,`Error`);default:return X(``,`Off`)}}function Ut(e){let t=e.upnp;return t.active?t.error||t.mappings.some(e=>e.state===`error`)?X(`err`,`Not forwarded`):t.doubleNat?X(`warn`,`Double NAT`):X(`ok`,`Forwarded`):X(``,`Off`)}function Wt(e){let t=e.update;if(t.store)return X(``,`Microsoft Store`);if(!t.supported)return X(``,`Development build`);switch(t.phase){case`checking`:return X(`busy`,`Checking`);case`downloading`:return t.total?X(`busy`,`Downloading ${zt(t.downloaded,t.total)}%`):X(`busy`,`Downloading`);case`ready`:return X(`warn`,`Update ${t.version??``} ready`);case`installing`:return X(`busy`,`Installing`);case`upToDate`:return X(`ok`,`Up to date`);case`error`:return X(`err`,`Update failed`);default:return X(``,`Not checked yet`)}}function Gt(e){return e.settings.tls.enabled?Ht(e):Ut(e)}var Kt=`dashboard`;function qt(e){return[{id:`dashboard`,label:`Dashboard`,pill:null},{id:`syncplay`,label:`Syncplay`,pill:e?Bt(e):null},{id:`jellyfin`,label:`Jellyfin`,pill:e?Vt(e):null},{id:`network`,label:`Network`,pill:e?Gt(e):null},{id:`logs`,label:`Logs`,pill:null}]}function Jt(e){if(!e.pill||!e.pill.kind)return;let t=e.pill.text;return`${e.label}, ${t.charAt(0).toLowerCase()}${t.slice(1)}`}var Yt=`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#1B2A41"/><stop offset="1" stop-color="#0E1116"/></linearGradient></defs><rect x="61.44" y="61.44" width="901.12" height="901.12" rx="198.25" fill="url(#g)" stroke="#FFFFFF" stroke-opacity="0.11" stroke-width="8"/><g transform="translate(512 512) scale(12.3259) translate(-54 -54)"><polygon points="30,28 30,80 70,54" fill="#3DA5F4"/><polygon points="46,34 46,74 78,54" fill="#FFFFFF" fill-opacity="0.8"/></g><rect x="616" y="628" width="300" height="290" rx="52" fill="#0E1116" stroke="#3DA5F4" stroke-width="10"/>`+[672,745,818].map(e=>`<rect x="656" y="${e}" width="220" height="56" rx="14" fill="#E8ECF2"/><circle cx="838" cy="${e+28}" r="12" fill="#4CC38A"/><rect x="680" y="${e+20}" width="96" height="16" rx="8" fill="#212733"/>`).join(``)+`</svg>`,Xt=`data:image/svg+xml,`+encodeURIComponent(Yt);function Z({pill:e,title:t,about:n}){let r=e.kind?`pill ${e.kind}`:`pill`;return n?I`<span class=${r} title=${t}><span class="vh">${n}, </span><span>${e.text}</span></span>`:I`<span class=${r} title=${t}>${e.text}</span>`}function Q({label:e,hint:t=``,checked:n,disabled:r=!1,onchange:i}){let a=Ee(),o=we(null),s=we(n);return s.current=n,I`<label class=${r?`toggle disabled`:`toggle`}>
    <span class="text">
      <span class="label" id=${a+`l`}>${e}</span>
      ${t?I`<span class="hint" id=${a+`h`}>${t}</span>`:null}
    </span>
    <input
      ref=${o}
      type="checkbox"
      role="switch"
      aria-labelledby=${a+`l`}
      aria-describedby=${t?a+`h`:void 0}
      checked=${n}
      disabled=${r}
      onChange=${e=>{let t=i?.(e.currentTarget.checked);if(t&&typeof t.then==`function`){let e=()=>{o.current&&(o.current.checked=s.current)};t.then(e,e)}}}
    />
    <span class="track" aria-hidden="true"><span class="thumb"></span></span>
  </label>`}function $({label:e,value:t,link:n=!1}){return I`<div class="addr">
    <span class="label">${e}</span>
    ${t?I`<div class="line">
          <code class="value" title=${t}>${t}</code>
          <span class="actions">
            <button class="small" onClick=${()=>Y.run(()=>Ot(t),`Copied`)}>Copy</button>
            ${n?I`<button class="small" onClick=${()=>q.openUrl(t).catch(()=>{})}>Open</button>`:null}
          </span>
        </div>`:I`<span class="muted">–</span>`}
  </div>`}function Zt({value:e,onValue:t,min:n,max:r}){let i=we(null);return Ce(()=>{let t=i.current;t&&(t.value===``?null:Number(t.value))!==e&&(t.value=e??``)}),I`<input ref=${i} type="number" min=${n} max=${r} onInput=${e=>{let n=e.currentTarget.value;t(n===``?null:Number(n))}} />`}function Qt(e){let[t]=B(()=>Rt(e));return Se(()=>()=>t.dispose(),[]),t}var $t=`https://github.com/tavrelune/quenvale`,en=[`checking`,`downloading`,`installing`];function tn({snap:e,go:t}){let[n,r]=B(!1);Se(()=>{q.getAutostart().then(e=>r(e===!0),()=>{})},[]);let i=e.settings,{syncplay:a,jellyfin:o,tls:s,upnp:c,addresses:l,update:u}=e,d=o.phase===`running`&&o.wizardCompleted===!1,f=en.includes(u.phase),p=!u.store&&u.supported;return I`<div class="stack dashboard">
    <header>
      <h1>Dashboard</h1>
      <p class="muted">Host a Syncplay server and a Jellyfin server for Calverine and other Syncplay clients.</p>
    </header>
    <div class="grid2">
      <section class="card">
        <div class="spread"><h2>Syncplay</h2><${Z} pill=${Bt(e)} about="Syncplay" /></div>
        <p class="sub">Keeps everyone's playback in sync.</p>
        <${Q}
          label="Syncplay server"
          hint=${`Port ${i.syncplay.port}`}
          checked=${i.syncplay.enabled}
          onchange=${e=>Y.save(t=>t.syncplay.enabled=e)}
        />
        ${a.error?I`<div class="notice err" role="alert">${a.error}</div>`:null}
        ${i.syncplay.enabled?I`<${$} label="On your network" value=${l.syncplayLan} />
              <${$} label="Over the internet" value=${l.syncplayPublic} />`:null}
        <div class="buttons"><button onClick=${()=>t(`syncplay`)}>Syncplay settings</button></div>
      </section>

      <section class="card">
        <div class="spread"><h2>Jellyfin</h2><${Z} pill=${Vt(e)} about="Jellyfin" /></div>
        <p class="sub">Your media library, streamed to Calverine.</p>
        <${Q}
          label="Jellyfin server"
          hint=${o.installedVersion?`Version ${o.installedVersion}`:`Downloads Jellyfin ${o.pinnedVersion} when switched on`}
          checked=${i.jellyfin.enabled}
          onchange=${e=>Y.save(t=>t.jellyfin.enabled=e)}
        />
        ${o.phase===`error`&&o.error?I`<div class="notice err" role="alert">${o.error}</div>`:null}
        ${d?I`<div class="notice warn" role="status">Jellyfin is running but not set up yet.</div>`:null}
        ${i.jellyfin.enabled?I`<${$} label="This PC" value=${l.jellyfinLocal} link />
              <${$} label="Over the internet" value=${l.jellyfinPublic} />`:null}
        <div class="buttons">
          ${d?I`<button class="primary" onClick=${()=>t(`jellyfin`)}>Set up Jellyfin</button>`:I`<button onClick=${()=>t(`jellyfin`)}>Jellyfin settings</button>`}
        </div>
      </section>

      <section class="card">
        <h2>Internet access</h2>
        <p class="sub">Let friends outside your home network connect.</p>
        <div class="facts">
          <span>Encryption (DuckDNS)</span><span><${Z} pill=${Ht(e)} /></span>
          ${s.host?I`<span>Domain</span><span><code>${s.host}</code></span>
                <span>Certificate expires</span><span>${Mt(s.notAfter)}</span>`:null}
          <span>Port forwarding (UPnP)</span><span><${Z} pill=${Ut(e)} /></span>
          ${c.externalIp?I`<span>Public IP</span><span><code>${c.externalIp}</code></span>`:null}
        </div>
        <div class="buttons"><button onClick=${()=>t(`network`)}>Network settings</button></div>
      </section>

      <section class="card">
        <h2>App</h2>
        <p class="sub">Closing the window keeps the servers running in the tray.</p>
        <${Q} label="Start with system" hint="Starts minimized to the tray" checked=${n} onchange=${async e=>{let t=await Y.run(()=>q.setAutostart(e));t!==It&&r(t===!0)}} />
        <${Q}
          label="Browser access"
          hint=${Tt?`Open this control panel in a web browser on this PC`:`Turning this off disconnects this browser tab`}
          checked=${i.browser.enabled}
          onchange=${e=>Y.save(t=>t.browser.enabled=e)}
        />
        <div class="spread version"><span>Version ${e.version}</span><${Z} pill=${Wt(e)} about="Updates" /></div>
        ${u.error?I`<div class="notice err" role="alert">${u.error}</div>`:null}
        ${u.store?I`<p class="sub">Updates come from the Microsoft Store.</p>`:null}
        ${p?I`<${Q}
                label="Automatic updates"
                hint=${u.unattended?`Checks GitHub every few hours and installs new versions when nobody is using Syncplay`:`Checks GitHub every few hours and downloads new versions. This copy was installed with an .msi or .deb package, which asks for administrator permission, so installing waits for you`}
                checked=${i.updates.auto}
                onchange=${e=>Y.save(t=>t.updates.auto=e)}
              />
              <div class="buttons">
                ${u.phase===`ready`?I`<button class="primary" onClick=${()=>Y.run(()=>q.installUpdate())}>
                      ${`Install ${u.version??``} and restart`}
                    </button>`:I`<button disabled=${f} onClick=${()=>Y.run(()=>q.checkForUpdate())}>Check for updates</button>`}
              </div>`:null}
        <div class="buttons">
          <button onClick=${()=>q.openFolder(`data`).catch(()=>{})}>Open data folder</button>
          ${Tt&&i.browser.enabled?I`<button onClick=${()=>Y.run(()=>q.openInBrowser())}>Open in browser</button>`:null}
          <button onClick=${()=>q.openUrl($t).catch(()=>{})}>Project page</button>
        </div>
      </section>
    </div>
  </div>`}function nn(){let{enabled:e,upnp:t,...n}=Y.snap.settings.syncplay;return n}function rn({snap:e}){let t=Qt(nn),n=t.draft,[r,i]=B(!1),[a,o]=B(!1),s=e.settings.syncplay,c=e.syncplay,l=async()=>{o(!0);let e=t.values();await Y.save(t=>Object.assign(t.syncplay,e),`Syncplay settings saved`),o(!1)},u=t.dirty&&!a,d=c.tls?I`Encrypted connections are available with the certificate for <code>${e.tls.host}</code>. Connect with that name so clients can verify it.`:`Connections are unencrypted. Set up DuckDNS on the Network page to enable TLS.`,f;return f=c.running?c.rooms.length===0?I`<p class="muted">Nobody is connected.</p>`:I`<ul class="rooms">
      ${c.rooms.map(e=>I`<li key=${e.name}>
          <div class="spread"><b class="selectable">${e.name}</b><span class="pill">${e.paused?`Paused`:`Playing`}</span></div>
          <div class="muted selectable">${e.users.join(`, `)}</div>
        </li>`)}
    </ul>`:I`<p class="muted">The server is off.</p>`,I`<div class="stack syncplay">
    <div class="spread"><h1>Syncplay</h1><${Z} pill=${Bt(e)} about="Syncplay" /></div>

    <section class="card">
      <${Q}
        label="Syncplay server"
        hint="A Syncplay 1.7-compatible server built into this app"
        checked=${s.enabled}
        onchange=${e=>Y.save(t=>t.syncplay.enabled=e)}
      />
      ${c.error?I`<div class="notice err" role="alert">${c.error}</div>`:null}
      ${s.enabled?I`<div class="addrs">
              <${$} label="On your network" value=${e.addresses.syncplayLan} />
              <${$} label="Over the internet" value=${e.addresses.syncplayPublic} />
            </div>
            <p class="note muted">${d}${s.password===``?null:` Clients need the server password.`}</p>`:null}
    </section>

    <section class="card">
      <h2>Settings</h2>
      <p class="sub">Changing the port restarts the server and disconnects everyone.</p>
      <div class="fields">
        <label class="field">Port
          <${Zt} value=${n.port} min="1024" max="65535" onValue=${e=>n.port=e} />
        </label>
        <label class="field">Server password (optional)
          <span class="row">
            <input
              class="grow"
              type=${r?`text`:`password`}
              placeholder="No password"
              autocomplete="off"
              value=${n.password}
              onInput=${e=>n.password=e.currentTarget.value}
            />
            <button type="button" class="small" onClick=${()=>i(!r)}>${r?`Hide`:`Show`}</button>
          </span>
        </label>
        <label class="field">Max chat message length
          <${Zt} value=${n.maxChatMessageLength} min="1" onValue=${e=>n.maxChatMessageLength=e} />
        </label>
        <label class="field">Max username length
          <${Zt} value=${n.maxUsernameLength} min="1" onValue=${e=>n.maxUsernameLength=e} />
        </label>
      </div>
      <label class="field motd">Message of the day
        <textarea rows="3" placeholder="Shown to everyone who joins" value=${n.motd} onInput=${e=>n.motd=e.currentTarget.value}></textarea>
      </label>
      <div class="toggles">
        <${Q} label="Isolate rooms" hint="Users only see people in their own room" checked=${n.isolateRooms} onchange=${e=>n.isolateRooms=e} />
        <${Q} label="Disable chat" checked=${n.disableChat} onchange=${e=>n.disableChat=e} />
        <${Q} label="Disable readiness" hint="Hide the ready / not ready indicator" checked=${n.disableReady} onchange=${e=>n.disableReady=e} />
      </div>
      <div class="buttons">
        <button class="primary" disabled=${!u} onClick=${l}>Save</button>
        <button disabled=${!u} onClick=${()=>t.reset()}>Revert</button>
      </div>
    </section>

    <section class="card">
      <${Q}
        label="Forward the port with UPnP"
        hint=${`Asks your router to forward TCP ${s.port} to this PC`}
        checked=${s.upnp}
        onchange=${e=>Y.save(t=>t.syncplay.upnp=e)}
      />
    </section>

    <section class="card">
      <h2>Rooms</h2>
      ${f}
    </section>
  </div>`}var an=`repo.jellyfin.org`,on=[[`movies`,`Movies`],[`tvshows`,`Shows`],[`music`,`Music`],[`homevideos`,`Home videos & photos`],[`mixed`,`Mixed movies & shows`]];function sn(e){let t=on.find(([t])=>t===e);return t?t[1]:`Mixed`}function cn(){let e=Y.snap.settings.jellyfin;return{httpPort:e.httpPort,httpsPort:e.httpsPort}}var ln=()=>{};function un({snap:e}){let t=e.settings.jellyfin,n=e.jellyfin,r=n.phase===`running`,i=r&&n.wizardCompleted===!1,a=r&&n.wizardCompleted===!0&&!e.jellyfinSignedIn,o=r&&e.jellyfinSignedIn,[s,c]=B(`TavreluneQuenvale`),[l,u]=B(``),[d,f]=B(``),[p,m]=B(``),[h,g]=B(``),[_,v]=B(``),[y,b]=B(null),[x,S]=B(!1),[C,w]=B(null),[T,E]=B(null),[D,ee]=B(``),[O,k]=B(``),[te,ne]=B(`movies`),[A,j]=B(null),M=Qt(cn),N=async()=>{E(null);try{w(await q.jellyfinLibraries())}catch(e){E(K(e))}},re=C===null;Se(()=>{o&&re&&N()},[o,re]);let P=async e=>{if(e.preventDefault(),b(null),d!==p)b(`The passwords don't match`);else{S(!0);try{Y.snap=await q.jellyfinSetup(s,l,d),m(``),f(``),Y.notify(`Jellyfin is set up`),await N()}catch(e){b(K(e))}S(!1)}},ie=async e=>{e.preventDefault(),b(null),S(!0);try{Y.snap=await q.jellyfinLogin(h,_),v(``),await N()}catch(e){b(K(e))}S(!1)},F=()=>q.pickFolder().catch(()=>null),ae=async()=>{let e=await F();e!=null&&k(e)},oe=async()=>{let e=D;await Y.run(()=>q.jellyfinAddLibrary(e,te,O),`Added ${e}`)!==It&&(ee(``),k(``),await N())},se=async e=>{let t=await F();t!=null&&(await Y.run(()=>q.jellyfinAddPath(e.name,t),`Folder added`),await N())},ce=async(e,t)=>{await Y.run(()=>q.jellyfinRemovePath(e.name,t),`Folder removed`),await N()},le=async e=>{j(null),await Y.run(()=>q.jellyfinRemoveLibrary(e.name),`Removed ${e.name}`),await N()},ue=()=>q.jellyfinLogout().then(e=>{Y.snap=e},ln),de=()=>{let e=M.values();return Y.save(t=>Object.assign(t.jellyfin,e),`Ports saved`)},L=n.progress&&(n.phase===`downloading`||n.phase===`installing`)?n.progress:null,fe=L&&L.total?L.downloaded/L.total*100:0,R=null;if(i)R=I`<section class="card setup">
      <h2>Set up Jellyfin</h2>
      <p class="sub">Create the administrator account. You use it to sign in to Jellyfin from Calverine.</p>
      <form onSubmit=${P}>
        <div class="fields">
          <label class="field">Server name
            <input type="text" value=${s} onInput=${e=>c(e.currentTarget.value)} />
          </label>
          <label class="field">Administrator username
            <input type="text" required autocomplete="off" value=${l} onInput=${e=>u(e.currentTarget.value)} />
          </label>
          <label class="field">Password
            <input type="password" required autocomplete="new-password" value=${d} onInput=${e=>f(e.currentTarget.value)} />
          </label>
          <label class="field">Repeat password
            <input type="password" required autocomplete="new-password" value=${p} onInput=${e=>m(e.currentTarget.value)} />
          </label>
        </div>
        ${y?I`<div class="notice err" role="alert">${y}</div>`:null}
        <div class="row buttons">
          <button type="submit" class="primary" disabled=${x}>${x?`Setting up…`:`Finish setup`}</button>
        </div>
      </form>
    </section>`;else if(a)R=I`<section class="card">
      <h2>Sign in</h2>
      <p class="sub">Sign in with a Jellyfin administrator account to manage libraries from here.</p>
      <form onSubmit=${ie}>
        <div class="fields">
          <label class="field">Username
            <input type="text" required autocomplete="username" value=${h} onInput=${e=>g(e.currentTarget.value)} />
          </label>
          <label class="field">Password
            <input type="password" autocomplete="current-password" value=${_} onInput=${e=>v(e.currentTarget.value)} />
          </label>
        </div>
        ${y?I`<div class="notice err" role="alert">${y}</div>`:null}
        <div class="row buttons">
          <button type="submit" class="primary" disabled=${x}>Sign in</button>
        </div>
      </form>
    </section>`;else if(o){let e;e=C===null?I`<p class="muted">Loading…</p>`:C.length===0?I`<p class="muted">No libraries yet. Add a folder with your movies or shows below.</p>`:I`<ul class="libs">
        ${C.map(e=>I`<li key=${e.name}>
            <div class="spread">
              <span class="row"><b>${e.name}</b><span class="pill">${sn(e.collectionType)}</span></span>
              <span class="row">
                <button class="small" onClick=${()=>se(e)}>Add folder</button>
                ${A===e.name?I`<button class="small danger" onClick=${()=>le(e)}>Really remove?</button>
                      <button class="small" onClick=${()=>j(null)}>Cancel</button>`:I`<button class="small danger" onClick=${()=>j(e.name)}>Remove</button>`}
              </span>
            </div>
            ${(e.locations??[]).map(t=>I`<div key=${t} class="loc spread">
                <code>${t}</code>
                <button
                  class="small"
                  disabled=${e.locations.length<2}
                  title=${e.locations.length<2?`A library needs at least one folder`:void 0}
                  onClick=${()=>ce(e,t)}
                >Remove folder</button>
              </div>`)}
          </li>`)}
      </ul>`,R=I`<section class="card">
      <div class="spread">
        <div>
          <h2>Libraries</h2>
          <p class="sub">Signed in as <b>${t.adminUser}</b>${n.serverName?` on ${n.serverName}`:``}.</p>
        </div>
        <span class="row">
          <button class="small" onClick=${()=>Y.run(()=>q.jellyfinRescan(),`Scanning libraries`)}>Scan all</button>
          <button class="small" onClick=${ue}>Sign out</button>
        </span>
      </div>
      ${T?I`<div class="notice err" role="alert">${T}</div>`:null}
      ${e}
      <h3>Add a library</h3>
      <div class="fields">
        <label class="field">Name
          <input type="text" placeholder="Movies" value=${D} onInput=${e=>ee(e.currentTarget.value)} />
        </label>
        <label class="field">Content
          <select value=${te} onChange=${e=>ne(e.currentTarget.value)}>
            ${on.map(([e,t])=>I`<option value=${e}>${t}</option>`)}
          </select>
        </label>
        <label class="field">Folder
          <span class="row">
            <input class="grow" type="text" placeholder="Choose a folder" value=${O} onInput=${e=>k(e.currentTarget.value)} />
            <button type="button" class="small" onClick=${ae}>Browse</button>
          </span>
        </label>
      </div>
      <div class="row buttons">
        <button class="primary" disabled=${!(D.trim()&&O.trim())} onClick=${oe}>Add library</button>
      </div>
    </section>`}let pe;return pe=n.https?I`HTTPS is on with the certificate for <code>${e.tls.host}</code>.`:e.settings.tls.enabled?`HTTPS turns on once the DuckDNS certificate is ready.`:`Set up DuckDNS on the Network page to serve Jellyfin over HTTPS.`,I`<div class="stack jellyfin">
    <div class="spread"><h1>Jellyfin</h1><${Z} pill=${Vt(e)} about="Jellyfin" /></div>

    <section class="card">
      <${Q}
        label="Jellyfin server"
        hint=${n.installedVersion?`Jellyfin ${n.installedVersion}`:`Switching on downloads Jellyfin ${n.pinnedVersion} (about 150–250 MB) from ${an}`}
        checked=${t.enabled}
        onchange=${e=>Y.save(t=>t.jellyfin.enabled=e)}
      />
      ${L?I`<div class="progress" role="progressbar" aria-label="Download progress">
              <div class="fill" style=${{width:`${fe}%`}}></div>
            </div>
            <p class="small muted">
              ${n.phase===`installing`?`Unpacking…`:`${Nt(L.downloaded)} of ${Nt(L.total)}`}
            </p>`:null}
      ${n.phase===`error`&&n.error?I`<div class="notice err row spread" role="alert">
            <span>${n.error}</span>
            <button class="small" onClick=${()=>q.jellyfinRetry().catch(ln)}>Retry now</button>
          </div>`:null}
      ${t.enabled?I`<div class="addrs">
              <${$} label="This PC" value=${e.addresses.jellyfinLocal} link />
              <${$} label="On your network" value=${e.addresses.jellyfinLan} />
              <${$} label="Over the internet" value=${e.addresses.jellyfinPublic} />
            </div>
            <p class="small muted">${pe}</p>
            <div class="row">
              <button class="small" onClick=${()=>q.openFolder(`jellyfin-logs`).catch(ln)}>Jellyfin log folder</button>
            </div>`:null}
    </section>

    ${R}

    <section class="card">
      <h2>Ports</h2>
      <p class="sub">Changing a port restarts Jellyfin.</p>
      <div class="fields">
        <label class="field">HTTP port
          <${Zt} value=${M.draft.httpPort} min="1024" max="65535" onValue=${e=>M.draft.httpPort=e} />
        </label>
        <label class="field">HTTPS port
          <${Zt} value=${M.draft.httpsPort} min="1024" max="65535" onValue=${e=>M.draft.httpsPort=e} />
        </label>
      </div>
      <div class="row buttons">
        <button class="primary" disabled=${!M.dirty} onClick=${de}>Save</button>
        <button disabled=${!M.dirty} onClick=${()=>M.reset()}>Revert</button>
      </div>
      <div class="upnp">
        <${Q}
          label="Forward the ports with UPnP"
          hint=${n.https?`Asks your router to forward TCP ${t.httpPort} and ${t.httpsPort} to this PC`:`Asks your router to forward TCP ${t.httpPort} to this PC`}
          checked=${t.upnp}
          onchange=${e=>Y.save(t=>t.jellyfin.upnp=e)}
        />
      </div>
    </section>
  </div>`}var dn=`https://www.duckdns.org/`,fn={ok:{kind:`ok`,text:`Forwarded`},manual:{kind:`ok`,text:`Already forwarded`},error:{kind:`err`,text:`Failed`}};function pn(e){return fn[e]??{kind:``,text:``}}var mn=e=>e?I`<code>${e}</code>`:`unknown`;function hn(){let e=Y.snap.settings.tls;return{duckdnsDomain:e.duckdnsDomain,email:e.email}}function gn({snap:e}){let t=Qt(hn),[n,r]=B(``),[i,a]=B(!1),o=e.settings,{tls:s,upnp:c,addresses:l}=e,u=()=>{let e=t.values();return Y.save(t=>Object.assign(t.tls,e),`Saved`)},d=async()=>{let e=await Y.run(()=>q.setDuckdnsToken(n),`DuckDNS token saved`);e!==It&&(Y.snap=e,r(``))},f=async()=>{let e=await Y.run(()=>q.setDuckdnsToken(null),`DuckDNS token removed`);e!==It&&(Y.snap=e)},p=e=>{e.preventDefault(),q.openUrl(dn).catch(()=>{})},m=s.phase===`off`?null:I`<div class="kv">
            ${s.host?I`<span>Domain</span><span><code>${s.host}</code></span>`:null}
            ${s.notAfter?I`<span>Expires</span><span>${Mt(s.notAfter)}</span>
                  <span>Renews</span><span>${Mt(s.renewAt)}</span>`:null}
            ${s.duckdnsIp?I`<span>DuckDNS points to</span><span><code>${s.duckdnsIp}</code></span>`:null}
          </div>
          ${s.error?I`<div class=${s.phase===`ready`?`notice warn`:`notice err`} role=${s.phase===`ready`?`status`:`alert`}>${s.error}</div>`:null}
          ${s.phase===`ready`||s.phase===`error`?I`<div class="row buttons">
                <button onClick=${()=>Y.run(()=>q.renewCertificate(),`Requesting a new certificate`)}>Renew now</button>
              </div>`:null}`,h=c.active?I`<div class="kv">
          ${c.localIp?I`<span>This PC</span><span><code>${c.localIp}</code></span>`:null}
          ${c.externalIp?I`<span>Public IP</span><span><code>${c.externalIp}</code></span>`:null}
        </div>
        ${c.error?I`<div class="notice err" role="alert">${c.error}</div>`:null}
        ${c.doubleNat?I`<div class="notice warn" role="status">
              Your router's internet address is private (double NAT or carrier-grade NAT). Forwards on this router may not be reachable from the internet.
            </div>`:null}
        ${c.mappings.length?I`<ul class="maps">
              ${c.mappings.map(e=>{let t=pn(e.state);return I`<li key=${e.port}>
                    <div class="spread">
                      <span>${e.label} <span class="muted">TCP ${e.port}</span></span>
                      <${Z} pill=${t} title=${e.error??``} />
                    </div>
                  </li>
                  ${e.error?I`<li key=${`e`+e.port} class="muted err-line">${e.error}</li>`:null}`})}
            </ul>`:null}`:I`<p class="small muted">Mappings are only made for servers that are switched on.</p>`;return I`<div class="stack network">
    <header>
      <h1>Network</h1>
      <p class="muted">Everything here is optional. On your own network, friends can always connect with the LAN address.</p>
    </header>

    <section class="card">
      <div class="spread"><h2>DuckDNS and HTTPS</h2><${Z} pill=${Ht(e)} about="Certificate" /></div>
      <p class="sub">
        A free <a href=${dn} onClick=${p}>DuckDNS</a> name that follows your home IP, with a Let's Encrypt certificate for encrypted Syncplay (TLS) and Jellyfin (HTTPS).
      </p>
      <${Q} label="Use DuckDNS and HTTPS" checked=${o.tls.enabled} onchange=${e=>Y.save(t=>t.tls.enabled=e)} />
      <div class="fields">
        <label class="field">DuckDNS domain
          <input
            type="text"
            placeholder="myhome.duckdns.org"
            value=${t.draft.duckdnsDomain}
            onInput=${e=>t.draft.duckdnsDomain=e.currentTarget.value}
          />
        </label>
        <label class="field">Email for Let's Encrypt (optional)
          <input type="email" placeholder="Expiry notices" value=${t.draft.email} onInput=${e=>t.draft.email=e.currentTarget.value} />
        </label>
      </div>
      <div class="row buttons">
        <button class="primary" disabled=${!t.dirty} onClick=${u}>Save</button>
        <button disabled=${!t.dirty} onClick=${()=>t.reset()}>Revert</button>
      </div>
      <div class="field token">
        <span>DuckDNS token</span>
        <span class="row">
          <input
            class="grow"
            aria-label="DuckDNS token"
            type=${i?`text`:`password`}
            autocomplete="off"
            placeholder=${e.duckdnsTokenSet?`Saved. Enter a new token to replace it`:`From duckdns.org after signing in`}
            value=${n}
            onInput=${e=>r(e.currentTarget.value)}
          />
          <button class="small" onClick=${()=>a(!i)}>${i?`Hide`:`Show`}</button>
          <button class="small primary" disabled=${!n.trim()} onClick=${d}>Save token</button>
          ${e.duckdnsTokenSet?I`<button class="small danger" onClick=${f}>Remove</button>`:null}
        </span>
        <span class="hint">Stored in your system's credential store, never shown again.</span>
      </div>
      <div class="toggles">
        <${Q}
          label="Test certificates (Let's Encrypt staging)"
          hint="For trying things out: browsers and clients won't trust these certificates"
          checked=${o.tls.staging}
          onchange=${e=>Y.save(t=>t.tls.staging=e)}
        />
      </div>
      ${m}
    </section>

    <section class="card">
      <div class="spread"><h2>Port forwarding (UPnP)</h2><${Z} pill=${Ut(e)} about="Port forwarding" /></div>
      <p class="sub">Asks your router to forward the server ports to this PC. Off by default; you can also forward the ports by hand in your router's settings.</p>
      <${Q}
        label="Syncplay"
        hint=${`TCP ${o.syncplay.port}`}
        checked=${o.syncplay.upnp}
        onchange=${e=>Y.save(t=>t.syncplay.upnp=e)}
      />
      <${Q}
        label="Jellyfin"
        hint=${e.jellyfin.https?`TCP ${o.jellyfin.httpPort} and ${o.jellyfin.httpsPort}`:`TCP ${o.jellyfin.httpPort}`}
        checked=${o.jellyfin.upnp}
        onchange=${e=>Y.save(t=>t.jellyfin.upnp=e)}
      />
      ${h}
    </section>

    <section class="card">
      <h2>Addresses</h2>
      <div class="kv">
        <span>This PC on your network</span><span>${mn(l.lanIp)}</span>
        <span>Public name</span><span>${mn(l.publicHost)}</span>
      </div>
    </section>
  </div>`}var _n={error:0,warn:1,info:2,debug:3,trace:4};function vn(e,t,n){let r=_n[t],i=n.trim().toLowerCase();return e.filter(e=>{let t=_n[e.level];return t===void 0||t>r?!1:!i||String(e.message).toLowerCase().includes(i)||String(e.target).toLowerCase().includes(i)})}function yn(e){return e.map(e=>`${new Date(e.time).toISOString()} ${String(e.level).toUpperCase()} ${e.target}: ${e.message}`).join(`
`)}var bn=e=>new Date(e).toLocaleTimeString(void 0,{hour:`2-digit`,minute:`2-digit`,second:`2-digit`,hourCycle:`h23`}),xn=class extends w{shouldComponentUpdate(e){return e.entry!==this.props.entry}render({entry:e}){return I`<div class=${`line `+e.level}><span class="time">${bn(e.time)}</span> <span class="lvl">${e.level.toUpperCase()}</span> <span class="target">${e.target}</span> <span class="msg">${e.message}</span></div>`}};function Sn(){let[e,t]=B(`info`),[n,r]=B(``),[i,a]=B(!0),o=we(null),s=Y.logs,c=Te(()=>vn(s,e,n),[s,e,n]);return Ce(()=>{i&&o.current&&(o.current.scrollTop=o.current.scrollHeight)},[c,i]),I`<div class="logs">
    <div class="spread">
      <h1>Logs</h1>
      <div class="row">
        <select aria-label="Level" value=${e} onChange=${e=>t(e.currentTarget.value)}>
          <option value="error">Errors</option>
          <option value="warn">Warnings</option>
          <option value="info">Info</option>
          <option value="debug">Debug</option>
        </select>
        <input type="text" placeholder="Filter" value=${n} onInput=${e=>r(e.currentTarget.value)} />
        <label class="follow"><input type="checkbox" checked=${i} onChange=${e=>a(e.currentTarget.checked)} />Follow</label>
        <button class="small" onClick=${()=>Y.run(()=>Ot(yn(c)),`Copied`)}>Copy</button>
        <button class="small" onClick=${()=>q.clearLogs().then(()=>{Y.logs=[]},()=>{})}>Clear</button>
      </div>
    </div>
    <div class="logbox mono selectable" ref=${o}>
      ${c.length?c.map(e=>I`<${xn} key=${e.seq} entry=${e} />`):I`<p class="muted">No log lines.</p>`}
    </div>
  </div>`}function Cn({page:e,snap:t,go:n}){switch(e){case`dashboard`:return I`<${tn} snap=${t} go=${n} />`;case`syncplay`:return I`<${rn} snap=${t} />`;case`jellyfin`:return I`<${un} snap=${t} />`;case`network`:return I`<${gn} snap=${t} />`;default:return I`<${Sn} />`}}function wn(){let[e,t]=B(Kt),[n,r]=B(null),i=we(null);Se(()=>{Y.init().catch(e=>r(K(e)))},[]),Ce(()=>{i.current&&(i.current.scrollTop=0)},[e]);let a=Y.reveal;Ce(()=>{a&&i.current&&[...i.current.querySelectorAll(`.notice, .err-line`)].find(e=>e.textContent.includes(a.text))?.scrollIntoView({block:`nearest`})},[a]);let o=Y.snap,s=Y.connection,c=Y.toast,l;return l=n===null?o?I`<${Cn} key=${e} page=${e} snap=${o} go=${t} />`:I`<p class="muted">Loading…</p>`:I`<div class="notice err" role="alert">Could not load the app state: ${n}</div>`,I`<div class="shell">
    <aside>
      <div class="brand">
        <img src=${Xt} width="40" height="40" alt="" />
        <div class="title">Tavrelune<span>Quenvale</span></div>
      </div>
      <nav>
        ${qt(o).map(n=>I`<button
            key=${n.id}
            class=${n.id===e?`active`:void 0}
            aria-current=${n.id===e?`page`:void 0}
            aria-label=${Jt(n)}
            onClick=${()=>t(n.id)}
          >
            <span>${n.label}</span>
            ${n.pill&&n.pill.kind?I`<span class=${`dot `+n.pill.kind} title=${n.pill.text}></span>`:null}
          </button>`)}
      </nav>
      <div class="foot">
        ${o?I`<span class="muted">v${o.version}</span>`:null}
        <button class="small" onClick=${()=>q.quit().catch(()=>{})}>Quit</button>
      </div>
    </aside>
    <main ref=${i}>
      ${s&&n===null?I`<div class="notice warn" role="status">${s}</div>`:null}
      ${l}
    </main>
    ${c?I`<div role=${c.kind===`err`?`alert`:`status`} class=${`toast `+c.kind}>${c.text}</div>`:null}
  </div>`}se(I`<${wn} />`,document.getElementById(`app`));