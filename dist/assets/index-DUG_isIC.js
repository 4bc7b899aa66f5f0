var e=Object.defineProperty,t=(t,n)=>{let r=Object.setPrototypeOf({},null);for(var i in t)e(r,i,{get:t[i],enumerable:!0});return n&1||e(r,Symbol.toStringTag,{value:`Module`}),n&2?r:Object.preventExtensions(r)},n,r,i,a,o,s,c,l,u,d,f,p=Symbol.for(`pv`),m={},h=[],g=/^m(i|n|o|s|text|space)$/,_=Array.isArray,v=h.slice,y=Object.assign;function b(e){e&&e.parentNode&&e.remove()}function x(e,t,n){var r,i,a,o={},s=arguments.length;for(a in t)a==`key`?r=t[a]:a==`ref`&&typeof e!=`function`?i=t[a]:o[a]=t[a];return s>2&&(o.children=s>3?v.call(arguments,2):n),S(e,o,r,i,null)}function S(e,t,i,a,o){var s={type:e,props:t,key:i,ref:a,__k:null,__:null,__b:0,__e:null,__c:null,constructor:p,__v:o||++r,__i:-1,__u:0};return!o&&n.vnode&&n.vnode(s),s}function C(e){return e.children}function w(e,t){this.props=e,this.context=t,this.__g=0}function T(e,t){if(t!=null){for(var n;t<e.__k.length;t++)if((n=e.__k[t])&&n.__e)return n.__e;if(typeof e.type!=`function`||e.props.__P)return null}return e.__&&T(e.__,e.__i+1)}function E(e){(8&e.__g||(e.__g|=8,a.push(e),s++))&&o==n.debounceRendering||((o=n.debounceRendering)||queueMicrotask)(D)}function D(){try{for(var e,t,r,i,l,u,d,f=1;a.length;)if(n.__k&&n.__k(),a.length>f&&a.sort(c),e=a.shift(),f=a.length,e&&8&e.__g&&(l=e.__P)&&(i=(t=e.__v).__e,u=[],d=[],(r=y({constructor:p},t)).__v=t.__v+1,n.vnode&&n.vnode(r),j(l,r,t,e.__n,l.namespaceURI,32&t.__u?[i]:null,u,i||T(t),32&t.__u,d),r.__v=t.__v,r.__.__k[r.__i]=r,M(u,r,d),t.__=t.__e=null,r.__e!=i))for(;(r=r.__)&&r.__c&&!r.props.__P;)r.__e=null,r.__k.some(function(e){return e&&(r.__e=e.__e)})}finally{(s=a.length)&&(o||queueMicrotask)(D)}}function O(e,t,n,r,i,a,o,s,c,l,u){var d,f,p,g,v,y,b,x=r.__k||h;for(_(t)||(t=[t]),c=k(n,t,x,c,y=t.length),d=0;d<y;d++)(p=n.__k[d])!=null&&(f=~p.__i&&x[p.__i]||m,p.__i=d,b=j(e,p,f,i,a,o,s,c,l,u),g=p.__e,(f.ref!=p.ref||8&f.__u)&&(f.ref&&N(f.ref,null,p,f),p.ref&&u.push(p.ref,p.__c||g,p)),v=v||g,!(4&p.__u)||p.__v&&c&&c==f.__e&&typeof p.type==`function`?typeof p.type==`function`&&b!==void 0?c=b:g&&(c=g.nextSibling):c=ee(p,c,e,!f.__v),f.__&&(f.__=f.__e=null),p.__u&=-21);return n.__e=v,c}function k(e,t,n,r,i){var a,o,s,c,l,u,d,f,m,h=n.length,g=h,v=0,y=0,b=e.__k=Array(i);for(a=0;a<i;a++)(o=t[a])!=null&&typeof o!=`boolean`&&typeof o!=`function`?(typeof o!=`object`||o.constructor===String?o=b[a]=S(null,o):_(o)?o=b[a]=S(C,{children:o}):o.constructor===p&&o.__b?o=b[a]=S(o.type,o.props,o.key,o.ref,o.__v):b[a]=o,c=a+v,o.__=e,o.__b=e.__b+1,s=null,~(l=o.__i=te(o,n,c,g))&&(g--,(s=n[l])&&(s.__u|=2)),s&&s.__v?(o.__u|=16,l==c-1?v--:l==c+1?v++:l!=c&&(l>c?v--:v++,y=1)):(~l||(i>h?v--:i<h&&v++),typeof o.type!=`function`&&(o.__u|=4))):b[a]=null;if(y){for(u=[],d=[],a=0;a<i;a++)if((o=b[a])&&16&o.__u){for(v=0,f=u.length;v<f;)u[m=v+f>>1]<o.__i?v=m+1:f=m;u[v]=o.__i,d[a]=v+1}for(v=u.length;a--;)d[a]&&(d[a]==v?v--:b[a].__u|=4)}if(g)for(a=0;a<h;a++)!(s=n[a])||2&s.__u||(s.__e==r&&(r=T(s)),se(s,s));return r}function ee(e,t,n,r){var i,a,o,s,c;if(typeof e.type==`function`){if(e.props.__P)return t;if(i=e.__k)for(a=0;a<i.length;a++)(o=i[a])&&(o.__=e,t=ee(o,t,n,!1));return t}for(t&&!t.parentNode&&(t=T(e))&&!t.parentNode&&(t=null),s=e.__e,c=t;c&&c.nodeType==8;)c=c.nextSibling;for(s!=c&&(!r&&n.moveBefore&&s.parentNode?n.moveBefore(s,t):n.insertBefore(s,t||null)),t=s;(t=t&&t.nextSibling)&&t.nodeType==8&&!t.data.startsWith(`$s`););return t}function te(e,t,n,r){var i,a=e.key,o=e.type,s=t[n],c=s&&!(2&s.__u);if(s===null&&a==null||c&&a==s.key&&o==s.type)return n;if(r>+!!c){for(i=n-1;i>=0;i--)if((s=t[i])&&!(2&s.__u)&&a==s.key&&o==s.type)return i;for(i=n+1;i<t.length;i++)if((s=t[i])&&!(2&s.__u)&&a==s.key&&o==s.type)return i}return-1}function ne(e,t,n){n??(n=``),t[0]==`-`?e.setProperty(t,n):e[t]=n}function A(e,t,n,r,i){var a,o;if(t==`style`){if(typeof n==`string`)e.style.cssText=n;else{if(typeof r==`string`&&(e.style.cssText=r=``),r)for(t in r)n&&t in n||ne(e.style,t);if(n)for(t in n)r&&n[t]===r[t]||ne(e.style,t,n[t])}}else if(t[0]==`o`&&t[1]==`n`)typeof n!=`function`&&(n=null),(e.__e||(e.__e={}))[t]=n,n&&typeof r==`function`||(o=f[t]||(f[t]=re(t)),(e.__a||(e.__a={}))[t]=d,a=t!=(t=t.replace(u,`$1`)),(t=t.slice(2))[0]<`a`&&(t=t.toLowerCase()),n?e.addEventListener(t,o,a):e.removeEventListener(t,o,a));else{if(i==`http://www.w3.org/2000/svg`)t=t.replace(/xlink(H|:h)/,`h`).replace(/sName$/,`s`);else if(t!=`width`&&t!=`height`&&t!=`href`&&t!=`list`&&t!=`form`&&t!=`tabIndex`&&t!=`download`&&t!=`rowSpan`&&t!=`colSpan`&&t!=`role`&&t!=`popover`&&t in e)try{e[t]=n??``;return}catch{}if(typeof n==`function`)return;n==null||!1===n&&t[4]!=`-`?e.removeAttribute(t):e.setAttribute(t,t==`popover`&&n==1?``:n)}}function re(e){return function(t){var r=this.__e;if(r){if(r=r[e],t[l]==null)t[l]=d++;else if(t[l]<this.__a[e])return;return r(n.event?n.event(t):t)}}}function j(e,t,r,i,a,o,s,c,l,u){var d,f,m,g,_,v,x,S,E,D,k,ee,te,ne,A,re,j,M,N=t.type;if(t.constructor!==p)return null;128&r.__u&&(l=32&r.__u,d=r.__c.__z)&&(t.__u|=l,f=o=[],d.nodeType==8?c=ie(d,o):o.push(d),c=o[0]||c),(d=n.__b)&&d(t);e:if(typeof N==`function`){m=s.length;try{if(S=t.props,E=(d=N.prototype)&&d.render,D=(d=N.contextType)&&i[d.__c],k=d?D?D.props.value:d.__:i,(g=r.__c)?(t.__c=g,2&g.__g&&(g.__g|=1)):(E?t.__c=g=new N(S,k):(t.__c=g=new w(S,k),g.constructor=N,g.render=ce),D&&D.sub(g),g.state||(g.state={}),g.__n=i,g.__g|=8,g.__h=[],g.__k=[]),E&&(g.__s||(g.__s=g.state),N.getDerivedStateFromProps&&(g.__s==g.state&&(g.__s=y({},g.__s)),y(g.__s,N.getDerivedStateFromProps(S,g.__s)))),_=g.props,v=g.state,g.__v=t,r.__c){if(S!==_&&E&&!N.getDerivedStateFromProps&&g.componentWillReceiveProps&&g.componentWillReceiveProps(S,k),t.__v==r.__v&&!(8&g.__g)||!(4&g.__g)&&g.shouldComponentUpdate&&!1===g.shouldComponentUpdate(S,g.__s,k)){t.__v!=r.__v&&(g.props=S,g.state=g.__s,g.__g&=-9),t.__e=r.__e,t.__k=r.__k,t.__k.some(function(e){e&&(e.__=t)}),h.push.apply(g.__h,g.__k),g.__k=[],g.__h.length&&s.push(g),c=T(r);break e}g.componentWillUpdate&&g.componentWillUpdate(S,g.__s,k),E&&g.componentDidUpdate&&g.__h.push(function(){g.componentDidUpdate(_,v,x)})}else E&&!N.getDerivedStateFromProps&&g.componentWillMount&&g.componentWillMount(),E&&g.componentDidMount&&g.__h.push(g.componentDidMount);g.context=k,g.props=S,g.__P=e,g.__g&=-5,ee=n.__r,te=E?1:25;do g.__g&=-9,ee&&ee(t),d=g.render(g.props,g.state=g.__s,g.context);while(8&g.__g&&--te);E&&(h.push.apply(g.__h,g.__k),g.__k=[]),g.state=g.__s,g.getChildContext&&(i=y({},i,g.getChildContext())),E&&r.__c&&g.getSnapshotBeforeUpdate&&(x=g.getSnapshotBeforeUpdate(_,v)),ne=d&&d.type===C&&d.key==null?d.props.children:d,S.__P&&(d=c,a=(e=S.__P).namespaceURI,l=o=null,r.props&&r.props.__P!=e&&(r.__k.some(function(e){e&&se(e,e)}),r.__k=null),c=r.__k&&T(r,0)),c=O(e,ne,t,r,i,a,o,s,c,l,u),S.__P&&(t.__e=null,c=d),t.__u&=-161,f&&f.some(b),g.__h.length&&s.push(g),1&g.__g&&(g.__g&=-4)}catch(e){if(s.length=m,t.__v=null,l||o){if(e&&e.then){if(t.__u|=128|l,o){for(~(j=o.indexOf(c||void 0))||(j=o.length);(M=o[j-1])&&M.nodeType==8;)j--;for(;j<o.length;j++)if(M=o[j]){if(o[j]=null,A){if(M==re)break}else{if(M.nodeType!=8)break;M.data.startsWith(`$s`)&&(re=ie(A=M))}}}if(!A){for(;c&&c.nodeType==8&&c.nextSibling;)c=c.nextSibling;A=c}(d=ie(A=t.__c.__z||(t.__c.__z=A)))?(t.__e=A,c=d):t.__e=c,c=c&&c.nextSibling}else o&&o.some(b)}else t.__e=r.__e;t.__k||(t.__k=r.__k||[]),t.__k.some(function(e){e&&(e.__=t)}),e&&e.then||ae(t),(d=r.__c)&&d.__v!=t&&((t.__c=d).__v=t),n.__e(e,t,r)}}else c=t.__e=oe(r.__e,t,r,i,a,o,s,l,u,e);return(d=n.diffed)&&d(t),c}function ie(e,t){if(e&&e.nodeType==8&&e.data.startsWith(`$s`))for(var n=1;e=e.nextSibling;){if(e.nodeType==8){if(e.data.startsWith(`$s`))n++;else if(e.data.startsWith(`/$s`)&&!--n)return e}t&&t.push(e)}}function ae(e){e&&(e.__c&&(e.__c.__g|=4),e.__k&&e.__k.some(ae))}function M(e,t,r){for(var i=0;i<r.length;)N(r[i++],r[i++],r[i++]);n.__c&&n.__c(t,e),e.some(function(t){try{e=t.__h,t.__h=[],e.some(function(e){e.call(t)})}catch(e){n.__e(e,t.__v)}})}function oe(e,t,r,i,a,o,s,c,l,u){var d,f,p,h,_,y,x,S,C=r.props||m,w=t.props,E=t.type;if(E==`svg`?a=`http://www.w3.org/2000/svg`:E==`math`?a=`http://www.w3.org/1998/Math/MathML`:a||(a=`http://www.w3.org/1999/xhtml`),o){for(d=0;d<o.length;d++)if((_=o[d])&&(E?_.localName==E:_.nodeType==3)){e=_,o[d]=null;break}}if(!e){if(S=u.ownerDocument||document,!E)return S.createTextNode(w);e=S.createElementNS(a,E,w.is?w:u),c&&(n.__m&&n.__m(t,o),c=!1),o=null}if(E){if(u=E==`template`&&e.content||e,o=E==`textarea`&&w.defaultValue!=null?null:o&&v.call(u.childNodes),!c&&o)for(C={},d=0;d<e.attributes.length;d++)C[(_=e.attributes[d]).name]=_.value;for(d in C)_=C[d],d==`dangerouslySetInnerHTML`?p=_:d==`children`||d in w||d==`value`&&`defaultValue`in w||d==`checked`&&`defaultChecked`in w||A(e,d,null,_,a);for(d in w)_=w[d],d==`children`?h=_:d==`dangerouslySetInnerHTML`?f=_:d==`value`?y=_:d==`checked`?x=_:c&&typeof _!=`function`||C[d]===_||A(e,d,_,C[d],a);f?(c||p&&(f.__html==p.__html||f.__html==e.innerHTML)||(e.innerHTML=f.__html),t.__k=[]):(p&&(e.textContent=``),(E==`foreignObject`||a==`http://www.w3.org/1998/Math/MathML`&&g.test(E))&&(a=`http://www.w3.org/1999/xhtml`),O(u,h,t,r,i,a,o,s,o?o[0]:r.__k&&T(r,0),c,l),o&&o.some(b)),c&&E!=`textarea`||(d=`value`,E==`progress`&&y==null?e.removeAttribute(d):y==null||y===e[d]&&(E!=`progress`||y)||A(e,d,y,C[d],a),d=`checked`,x!=null&&x!=e[d]&&A(e,d,x,C[d],a))}else C===w||c&&e.data==w||(e.data=w);return e}function N(e,t,r,i){try{typeof e==`function`?t?t.__x=e(t)||1:i&&(i=i.__c||i.__e)&&(t=i.__x)&&(i.__x=null,typeof t==`function`?t():e(null)):e.current=t}catch(e){n.__e(e,r)}}function se(e,t,r){var i,a,o,s;if(n.unmount&&n.unmount(e),!(i=e.ref)||i.current&&i.current!=e.__e||N(i,null,t,e),i=e.__c){if(i.componentWillUnmount)try{i.componentWillUnmount()}catch(e){n.__e(e,t)}i.__P=i.__n=null}if(i=e.__k)for(s=0;s<i.length;s++)i[s]&&se(i[s],t,typeof e.type!=`function`||r&&!e.props.__P);r||((i=e.__c)&&(i=i.__z)&&(a=ie(i,o=[]))&&(i==e.__e&&o.some(b),b(a),b(i)),b(e.__e)),e.__e=e.__c=e.__=null}function ce(e,t,n){return this.constructor(e,n)}function P(e,t){var r,i,a,o;n.__&&n.__(e,t),t.nodeType==9&&(t=t.documentElement),i=(r=e&&32&e.__u)?null:t.__k,t.__k=S(C,{children:[e]}),a=[],o=[],j(t,t.__k,i||m,m,t.namespaceURI,i?null:t.firstChild?v.call(t.childNodes):null,a,i?i.__e:t.firstChild,r,o),M(a,t.__k,o),t.__k.props.children=null}n={__e:function(e,t,n,r){for(var i,a,o;t=t.__;)if((i=t.__c)&&(t=i.__v)&&!(1&i.__g)){i.__g|=4;try{if((o=(a=i.constructor)&&a.getDerivedStateFromError)&&i.setState(a.getDerivedStateFromError(e)),i.componentDidCatch&&(i.componentDidCatch(e,r||{}),o=1),o&&8&i.__g)return void(i.__g|=2)}catch(t){e=t}}throw s=0,e}},r=0,i=function(e){return e!=null&&e.constructor===p},w.prototype.setState=function(e,t){var n=this.__s;n&&n!=this.state||(n=this.__s=y({},this.state)),typeof e==`function`&&(e=e(y({},n),this.props)),e&&(y(n,e),this.__v&&(t&&this.__k.push(t),E(this)))},w.prototype.forceUpdate=function(e){this.__v&&(this.__g|=4,e&&this.__h.push(e),E(this))},w.prototype.render=C,a=[],s=0,c=function(e,t){return e.__v.__b-t.__v.__b},l=Symbol(),u=/(PointerCapture)$|Capture$/i,d=0,f={};var F=function(e,t,n,r){var i;t[0]=0;for(var a=1;a<t.length;a++){var o=t[a++],s=t[a]?(t[0]|=o?1:2,n[t[a++]]):t[++a];o===3?r[0]=s:o===4?r[1]=Object.assign(r[1]||{},s):o===5?(r[1]=r[1]||{})[t[++a]]=s:o===6?r[1][t[++a]]+=s+``:o?(i=e.apply(s,F(e,s,n,[``,null])),r.push(i),s[0]?t[0]|=2:(t[a-2]=0,t[a]=i)):r.push(s)}return r},le=new Map;function ue(e){var t=le.get(this);return t||(t=new Map,le.set(this,t)),(t=F(this,t.get(e)||(t.set(e,t=function(e){for(var t,n,r=1,i=``,a=``,o=[0],s=function(e){r===1&&(e||(i=i.replace(/^\s*\n\s*|\s*\n\s*$/g,``)))?o.push(0,e,i):r===3&&(e||i)?(o.push(3,e,i),r=2):r===2&&i===`...`&&e?o.push(4,e,0):r===2&&i&&!e?o.push(5,0,!0,i):r>=5&&((i||!e&&r===5)&&(o.push(r,0,i,n),r=6),e&&(o.push(r,e,0,n),r=6)),i=``},c=0;c<e.length;c++){c&&(r===1&&s(),s(c));for(var l=0;l<e[c].length;l++)t=e[c][l],r===1?t===`<`?(s(),o=[o],r=3):i+=t:r===4?i===`--`&&t===`>`?(r=1,i=``):i=t+i[0]:a?t===a?a=``:i+=t:t===`"`||t===`'`?a=t:t===`>`?(s(),r=1):r&&(t===`=`?(r=5,n=i,i=``):t===`/`&&(r<5||e[c][l+1]===`>`)?(s(),r===3&&(o=o[0]),r=o,(o=o[0]).push(2,0,r),r=0):t===` `||t===`	`||t===`
`||t===`\r`?(s(),r=2):i+=t),r===3&&i===`!--`&&(r=4,o=o[0])}return s(),o}(e)),t),arguments,[])).length>1?t:t[0]}var I=ue.bind(x),de,L,fe,pe=Object.is,me=0,he=[],ge=[],R=n,_e=R.__r,ve=R.diffed,z=R.__c,ye=R.unmount;function B(e){var t=de++;R.__h&&R.__h(L,t,me||e),me=0;var n=L.__H||(L.__H={__:[],__h:[]});return n.__[t]||(n.__[t]={})}function V(e){return me=1,be(Ne,e)}function be(e,t,n){var r,i=B(2);return i.t=e,i.__c||(i.__=[n?n(t):Ne(void 0,t),function(e){var t=(i.__N||i.__)[0],n=i.t(t,e);pe(t,n)||(i.__N=[n,i.__[1]],i.__c.setState({}))}],i.__c=L,L.__f||(L.__f=!0,L.shouldComponentUpdate=(r=L.shouldComponentUpdate,function(e,t,n){var i=this.__H;if(!i)return!0;var a=!1,o=this.props!=e;if(i.__.some(function(e){e.__N&&(a=!0,pe(e.__[0],e.__N[0])||(o=!0))}),r){var s=r.call(this,e,t,n);return a?s||o:s}return!a||o}))),i.__}function xe(e,t){var n=B(3);!R.__s&&Me(n.__H,t)&&(n.__P=!0,n.__=e,n.u=t,L.__H.__h.push(n))}function Se(e,t){var n=B(4);!R.__s&&Me(n.__H,t)&&(n.__P=!1,n.__=e,n.u=t,L.__h.push(n))}function H(e){return me=5,Ce(function(){return{current:e}},[])}function Ce(e,t){var n=B(7);return Me(n.__H,t)&&(n.__=e(),n.__H=t),n.__}function we(){for(var e=B(11),t=L.__v;!e.__;){var n=t.__c||t,r=n.__m||!t.__&&(n.__m=[`P0`,0]);r&&(e.__=r[0]+`-`+r[1]++),t=t.__}return e.__}function Te(e){for(var t,n=[],r=function(){try{Ae(t)}catch(r){e?R.__e(r,{__:(t=t.__P)&&t.__v}):(t.__c=function(){throw r},n.push(t))}};t=ge.shift();)r();ge=n}function Ee(){var e;do for(Te(1);e=he.shift();){var t=e.__H;if(e.__P&&t)try{t.__h.some(Ae),t.__h.some(je),t.__h=[]}catch(n){t.__h=[],R.__e(n,e.__v)}}while(ge.length)}R.__k=Te,R.__r=function(e){_e&&_e(e);var t=e.__c,n=t.__H;n&&(L==t?t.__h=[]:(n.__h.some(Ae),n.__h.some(je)),n.__h=[],n.__.some(function(e){e.__N&&(e.__=e.__N),e.u=e.__N=void 0})),L=t,de=0},R.diffed=function(e){ve&&ve(e);var t=e.__c;t&&t.__H&&(t.__H.__h.length&&ke(he.push(t)),t.__H.__.some(function(e){e.u&&(e.__H=e.u)})),L=null},R.__c=function(e,t){t.some(function(e){try{e.__h.some(Ae),e.__h=e.__h.filter(function(e){return!e.__||je(e)})}catch(t){e.__h=[function(){throw t}]}}),z&&z(e,t)},R.unmount=function(e){ye&&ye(e);var t,n,r=e.__c;r&&r.__H&&(r.__H.__.some(function(r){try{if(r.__P&&r.__c){if(n===void 0){for(n=e.__;n&&(!n.__c||!n.__c.__P);)n=n.__;n=n&&n.__c}r.__P=n,ke(ge.push(r))}else Ae(r)}catch(e){t=e}}),r.__H=void 0,t&&R.__e(t,r.__v))};var De=typeof requestAnimationFrame==`function`;function Oe(e){var t=function(){clearTimeout(n),De&&cancelAnimationFrame(r),setTimeout(e)},n=setTimeout(t,35),r=De&&requestAnimationFrame(t)}function ke(e){e!=1&&fe==R.requestAnimationFrame||((fe=R.requestAnimationFrame)||Oe)(Ee)}function Ae(e){var t=e.__c;typeof t==`function`&&(e.__c=void 0,t())}function je(e){e.__c=e.__()}function Me(e,t){return!e||e.length!=t.length||t.some(function(t,n){return!pe(t,e[n])})}function Ne(e,t){return typeof t==`function`?t(e):t}var Pe=Symbol.for(`preact-signals`);function Fe(){if(W>1)W--;else{var e,t=!1;for((function(){var e=Ue;for(Ue=void 0;e!==void 0;){var t=e.S;if(t.v===e.v)for(var n=t.t;n!==void 0;n=n.x)n.i===e.i&&(n.i=t.i);e=e.o}})();ze!==void 0;){var n=ze;for(ze=void 0,Be++;n!==void 0;){var r=n.u;if(n.u=void 0,n.f&=-3,!(8&n.f)&&Ke(n))try{n.c()}catch(n){t||(e=n,t=!0)}n=r}}if(Be=0,W--,t)throw e}}function Ie(e){if(W>0)return e();He=++Ve,W++;try{return e()}finally{Fe()}}var Le,U=void 0;function Re(e){var t=U,n=Le;U=void 0,Le=void 0;try{return e()}finally{U=t,Le=n}}var ze=void 0,W=0,Be=0,Ve=0,He=0,Ue=void 0,We=0;function Ge(e){if(U!==void 0){var t=e.n;if(t===void 0||t.t!==U)return t={i:0,S:e,p:U.s,n:void 0,t:U,e:void 0,x:void 0,r:t},U.s!==void 0&&(U.s.n=t),U.s=t,e.n=t,32&U.f&&e.S(t),t;if(t.i===-1)return t.i=0,t.n!==void 0&&(t.n.p=t.p,t.p!==void 0&&(t.p.n=t.n),t.p=U.s,t.n=void 0,U.s.n=t,U.s=t),t}}function G(e,t){this.v=e,this.i=0,this.n=void 0,this.t=void 0,this.l=0,this.W=t?.watched,this.Z=t?.unwatched,this.name=t?.name}G.prototype.brand=Pe,G.prototype.h=function(){return!0},G.prototype.S=function(e){var t=this,n=this.t;n!==e&&e.e===void 0&&(e.x=n,this.t=e,n===void 0?Re(function(){var e;(e=t.W)==null||e.call(t)}):n.e=e)},G.prototype.U=function(e){var t=this;if(this.t!==void 0){var n=e.e,r=e.x;n!==void 0&&(n.x=r,e.e=void 0),r!==void 0&&(r.e=n,e.x=void 0),e===this.t&&(this.t=r,r===void 0&&Re(function(){var e;(e=t.Z)==null||e.call(t)}))}},G.prototype.subscribe=function(e){var t=this;return tt(function(){var n=t.value;Re(function(){return e(n)})},{name:`sub`})},G.prototype.valueOf=function(){return this.value},G.prototype.toString=function(){return this.value+``},G.prototype.toJSON=function(){return this.value},G.prototype.peek=function(){var e=this;return Re(function(){return e.value})},Object.defineProperty(G.prototype,"value",{get:function(){var e=Ge(this);return e!==void 0&&(e.i=this.i),this.v},set:function(e){if(e!==this.v){if(Be>100)throw Error(`Cycle detected`);(function(e){W!==0&&Be===0&&e.l!==He&&(e.l=He,Ue={S:e,v:e.v,i:e.i,o:Ue})})(this),this.v=e,this.i++,We++,W++;try{for(var t=this.t;t!==void 0;t=t.x)t.t.N()}finally{Fe()}}}});function K(e,t){return new G(e,t)}function Ke(e){for(var t=e.s;t!==void 0;t=t.n)if(t.S.i!==t.i||!t.S.h()||t.S.i!==t.i)return!0;return!1}function qe(e){for(var t=e.s;t!==void 0;t=t.n){var n=t.S.n;if(n!==void 0&&(t.r=n),t.S.n=t,t.i=-1,t.n===void 0){e.s=t;break}}}function Je(e){for(var t=e.s,n=void 0;t!==void 0;){var r=t.p;t.i===-1?(t.S.U(t),r!==void 0&&(r.n=t.n),t.n!==void 0&&(t.n.p=r)):n=t,t.S.n=t.r,t.r!==void 0&&(t.r=void 0),t=r}e.s=n}function Ye(e,t){G.call(this,void 0,t),this.x=e,this.s=void 0,this.g=We-1,this.f=4}Ye.prototype=new G,Ye.prototype.h=function(){if(this.f&=-3,1&this.f)return!1;if((36&this.f)==32||(this.f&=-5,this.g===We))return!0;if(this.g=We,this.f|=1,this.i>0&&!Ke(this))return this.f&=-2,!0;var e=U;try{qe(this),U=this;var t=this.x();(16&this.f||this.v!==t||this.i===0)&&(this.v=t,this.f&=-17,this.i++)}catch(e){this.v=e,this.f|=16,this.i++}return U=e,Je(this),this.f&=-2,!0},Ye.prototype.S=function(e){if(this.t===void 0){this.f|=36;for(var t=this.s;t!==void 0;t=t.n)t.S.S(t)}G.prototype.S.call(this,e)},Ye.prototype.U=function(e){if(this.t!==void 0&&(G.prototype.U.call(this,e),this.t===void 0)){this.f&=-33;for(var t=this.s;t!==void 0;t=t.n)t.S.U(t)}},Ye.prototype.N=function(){if(!(2&this.f)){this.f|=6;for(var e=this.t;e!==void 0;e=e.x)e.t.N()}},Object.defineProperty(Ye.prototype,"value",{get:function(){if(1&this.f)throw Error(`Cycle detected`);var e=Ge(this);if(this.h(),e!==void 0&&(e.i=this.i),16&this.f)throw this.v;return this.v}});function Xe(e,t){return new Ye(e,t)}function Ze(e){var t=e.j;if(e.j=void 0,typeof t==`function`){W++;var n=U;U=void 0;try{t()}catch(t){throw e.f&=-2,e.f|=8,Qe(e),t}finally{U=n,Fe()}}}function Qe(e){for(var t=e.s;t!==void 0;t=t.n)t.S.U(t);e.x=void 0,e.s=void 0,Ze(e)}function $e(e){if(U!==this)throw Error(`Out-of-order effect`);Je(this),U=e,this.f&=-2;try{8&this.f&&Qe(this)}finally{Fe()}}function et(e,t){this.x=e,this.j=void 0,this.s=void 0,this.u=void 0,this.f=32,this.name=t?.name,Le&&Le.push(this)}et.prototype.c=function(){var e=this.S();try{if(8&this.f||this.x===void 0)return;var t=this.x();typeof t==`function`&&(this.j=t)}finally{e()}},et.prototype.S=function(){if(1&this.f)throw Error(`Cycle detected`);this.f|=1,this.f&=-9,Ze(this),qe(this),W++;var e=U;return U=this,$e.bind(this,e)},et.prototype.N=function(){2&this.f||(this.f|=2,this.u=ze,ze=this)},et.prototype.d=function(){this.f|=8,1&this.f||Qe(this)},et.prototype.dispose=function(){this.d()};function tt(e,t){var n=new et(e,t);try{n.c()}catch(e){throw n.d(),e}var r=n.d.bind(n);return r[Symbol.dispose]=r,r}var nt,rt,it=typeof window<`u`&&!!window.__PREACT_SIGNALS_DEVTOOLS__,at=[];tt(function(){nt=this.N})();function ot(e,t){n[e]=t.bind(null,n[e]||function(){})}function st(e){if(rt){var t=rt;rt=void 0,t()}rt=e&&e.S()}function ct(e){var t=this,n=e.data,r=ut(n);r.name=`ReactiveDom`,r.value=n;var a=Ce(function(){for(var e=t,n=t.__v;n=n.__;)if(n.__c){n.__c.__$f|=4;break}var a=Xe(function(){var e=r.value.value;return e===0?0:!0===e?``:e||``}),o=Xe(function(){return!Array.isArray(a.value)&&!i(a.value)}),s=tt(function(){if(this.N=pt,o.value){var t=a.value;e.__v&&e.__v.__e&&e.__v.__e.nodeType===3&&(e.__v.__e.data=t)}}),c=t.__$u.d;return t.__$u.d=function(){s(),c.call(this)},[o,a]},[]),o=a[0],s=a[1];return o.value?s.peek():s.value}ct.displayName=`ReactiveTextNode`,Object.defineProperties(G.prototype,{constructor:{configurable:!0,value:x(C,null).constructor},type:{configurable:!0,value:ct},props:{configurable:!0,get:function(){var e=this;return{data:{get value(){return e.value}}}}},__b:{configurable:!0,value:1}}),ot(`__b`,function(e,t){if(st(),typeof t.type==`string`){var n,r=t.props;for(var i in r)if(i!==`children`){var a=r[i];a instanceof G&&(n||(t.__np=n={}),n[i]=a,r[i]=a.peek())}}e(t)}),ot(`__r`,function(e,t){if(e(t),t.type!==C){st();var n,r=t.__c;r&&(r.__$f&=-2,(n=r.__$u)===void 0&&(r.__$u=n=function(e,t){var n;return tt(function(){n=this},{name:t}),n.c=e,n}(function(e){return function(){var t;it&&((t=this.y)==null||t.call(this)),e.__$f|=1,e.setState({})}}(r),typeof t.type==`function`?t.type.displayName||t.type.name:``))),st(n)}}),ot(`__e`,function(e,t,n,r){st(),e(t,n,r)}),ot(`diffed`,function(e,t){st();var n;if(typeof t.type==`string`&&(n=t.__e)){var r=t.__np,i=t.props,a=n.U;if(a)for(var o in a){var s=a[o];s===void 0||r&&o in r||(s.d(),a[o]=void 0)}if(r)for(var c in a||(a={},n.U=a),r){var l=a[c],u=r[c];l===void 0?(l=lt(n,c,u,i),a[c]=l):l.o(u,i)}}e(t)});function lt(e,t,n,r){var i=t in e&&e.ownerSVGElement===void 0,a=K(n);return{o:function(e,t){a.value=e,r=t},d:tt(function(){this.N=pt;var n=a.value.value;r[t]!==n&&(r[t]=n,i?e[t]=n:n!=null&&(!1!==n||t[4]===`-`)?e.setAttribute(t,n):e.removeAttribute(t))})}}ot(`unmount`,function(e,t){if(typeof t.type==`string`){var n=t.__e;if(n){var r=n.U;if(r)for(var i in n.U=void 0,r){var a=r[i];a&&a.d()}}var o=t.__np;if(o){var s=t.props;for(var c in o)s[c]=o[c]}t.__np=void 0}else{var l=t.__c;if(l){l.__$f|=8;var u=l.__$u;u&&(l.__$u=void 0,u.d())}}e(t)}),ot(`__h`,function(e,t,n,r){r<3&&(t.__$f|=2),e(t,n,r)}),w.prototype.shouldComponentUpdate=function(e,t){if(this.__R)return!0;var n=this.__$u,r=n&&n.s!==void 0;for(var i in t)return!0;if(this.__f||typeof this.u==`boolean`&&!0===this.u){var a=2&this.__$f;if(!(r||a||4&this.__$f)||1&this.__$f)return!0}else if(!(r||4&this.__$f)||3&this.__$f)return!0;for(var o in e)if(o!==`__source`&&e[o]!==this.props[o])return!0;for(var s in this.props)if(!(s in e))return!0;return!1};function ut(e,t){return Ce(function(){return K(e,t)},[])}var dt=function(e){queueMicrotask(function(){queueMicrotask(e)})};function ft(){Ie(function(){for(var e;e=at.shift();)nt.call(e)})}function pt(){at.push(this)===1&&(n.requestAnimationFrame||dt)(ft)}var mt=t({TEXT_ACCESS_OFF:()=>_t,TEXT_ACCESS_OFF_HEADLESS:()=>xt,TEXT_NOT_SIGNED_IN:()=>ht,TEXT_NOT_SIGNED_IN_HEADLESS:()=>bt,TEXT_QUIT:()=>yt,TEXT_RECONNECTING:()=>vt,TEXT_UNREACHABLE:()=>gt,accessOffText:()=>At,api:()=>J,call:()=>Et,close:()=>Ot,copyText:()=>kt,createTransport:()=>Ct,errorText:()=>q,inAppWindow:()=>Tt,subscribe:()=>Dt}),ht=`This browser isn't signed in to TavreluneQuenvale. Use "Open in Browser" in the tray icon menu to open the control panel.`,gt=`Could not reach TavreluneQuenvale. Make sure the app is running.`,_t=`Browser access was turned off. To use the control panel here again, turn it back on from the Dashboard in the TavreluneQuenvale window, then choose "Open in Browser" in the tray icon menu.`,vt=`Lost the connection to TavreluneQuenvale. Reconnecting…`,yt=`TavreluneQuenvale has quit. You can close this tab.`,bt=`This browser isn't signed in to TavreluneQuenvale. Run tavrelunequenvale again in a terminal to get a new sign-in link.`,xt=`Browser access was turned off. Run tavrelunequenvale again in a terminal to turn it back on and get a new sign-in link.`;function q(e){if(typeof e==`string`)return e;if(e instanceof Error)return e.message;try{let t=JSON.stringify(e);return t===void 0?String(e):t}catch{return String(e)}}var St={getState:[`get_state`],updateSettings:[`update_settings`,`settings`],setDuckdnsToken:[`set_duckdns_token`,`token`],renewCertificate:[`renew_certificate`],jellyfinRetry:[`jellyfin_retry`],jellyfinSetup:[`jellyfin_setup`,`serverName`,`username`,`password`],jellyfinLogin:[`jellyfin_login`,`username`,`password`],jellyfinLogout:[`jellyfin_logout`],jellyfinLibraries:[`jellyfin_libraries`],jellyfinAddLibrary:[`jellyfin_add_library`,`name`,`collectionType`,`path`],jellyfinRemoveLibrary:[`jellyfin_remove_library`,`name`],jellyfinAddPath:[`jellyfin_add_path`,`library`,`path`],jellyfinRemovePath:[`jellyfin_remove_path`,`library`,`path`],jellyfinRescan:[`jellyfin_rescan`],getLogs:[`get_logs`],clearLogs:[`clear_logs`],openUrl:[`open_url`,`url`],openFolder:[`open_folder`,`which`],pickFolder:[`pick_folder`],getAutostart:[`get_autostart`],setAutostart:[`set_autostart`,`enabled`],openInBrowser:[`open_in_browser`],checkForUpdate:[`check_for_update`],installUpdate:[`install_update`],quit:[`quit_app`]};function Ct(e={}){let t=e.global??globalThis,n=t.__TQ_HOSTED__===!0,r=()=>t.__TQ_BRIDGE__,i=(...n)=>(e.fetch??t.fetch).call(t,...n),a=!1,o=null,s=null,c=()=>a?bt:ht,l=()=>a?xt:_t,u=e=>{s=e,o.connection(e)};function d(e){a||e.headers?.get?.(`X-QORV-Headless`)!==`1`||(a=!0,o?.headless?.(),o&&s===`This browser isn't signed in to TavreluneQuenvale. Use "Open in Browser" in the tray icon menu to open the control panel.`&&u(bt))}async function f(e,t){if(n)return r().invoke(e,t??{});let a;try{a=await i(`/api/invoke/`+e,{method:`POST`,headers:{"Content-Type":`application/json`,"X-QORV":`1`},body:JSON.stringify(t??{}),credentials:`same-origin`})}catch{throw gt}if(d(a),a.status===401)throw c();let o=null;try{let e=await a.text();o=e===``?null:JSON.parse(e)}catch{o=null}if(a.status<200||a.status>299)throw typeof o==`string`?o:`Request failed (HTTP ${a.status})`;return o}let p=null;async function m(i){if(o=i,a&&o.headless?.(),n){let e=r();await e.listen(`status`,e=>o.status(e)),await e.listen(`log`,e=>o.log(e));return}let s=e.EventSource??t.EventSource;p=new s(`/api/events`);let l=!1;p.addEventListener(`status`,e=>o.status(JSON.parse(e.data))),p.addEventListener(`log`,e=>o.log(JSON.parse(e.data))),p.addEventListener(`resync`,()=>o.resync()),p.addEventListener(`open`,()=>{u(null),l&&o.resync(),l=!0}),p.addEventListener(`error`,()=>{u(p.readyState===(s.CLOSED??2)?c():vt)})}function h(){p?.close(),p=null}async function g(i){return n?r().writeText(i):(e.clipboard??t.navigator?.clipboard).writeText(i)}let _={};for(let[e,[t,...n]]of Object.entries(St))_[e]=(...e)=>{if(n.length===0)return f(t);let r={};return n.forEach((t,n)=>{r[t]=e[n]}),f(t,r)};return n||(_.openUrl=async n=>((e.open??t.open).call(t,n,`_blank`,`noopener,noreferrer`),null)),{inAppWindow:n,call:f,subscribe:m,close:h,copyText:g,errorText:q,api:_,accessOffText:l}}var wt=Ct(),Tt=wt.inAppWindow,Et=wt.call,Dt=wt.subscribe,Ot=wt.close,kt=wt.copyText,J=wt.api,At=wt.accessOffText,jt=2e3,Mt=3e3,Nt=7e3;function Pt(e){return e===void 0?void 0:JSON.parse(JSON.stringify(e))}function Ft(e,t){return e?new Date(e*1e3).toLocaleDateString(t,{year:`numeric`,month:`short`,day:`numeric`}):`–`}function It(e){let t=Math.max(0,Math.floor(Number(e)||0));return t>=1e9?(Math.floor((t+5e6)/1e7)/100).toFixed(2)+` GB`:String(Math.floor((t+5e5)/1e6))+` MB`}var Lt=[{concerns:e=>({...e.syncplay,upnp:void 0}),failure:e=>e.syncplay?.error&&[`the Syncplay server failed`,e.syncplay.error]},{concerns:e=>({...e.jellyfin,upnp:void 0}),failure:e=>e.jellyfin?.phase===`error`&&e.jellyfin.error&&[`Jellyfin failed`,e.jellyfin.error]},{concerns:e=>e.tls,failure:e=>e.tls?.error&&[`the certificate failed`,e.tls.error]},{concerns:e=>[e.syncplay.upnp,e.syncplay.port,e.jellyfin.upnp,e.jellyfin.httpPort,e.jellyfin.httpsPort],failure:e=>{let t=e.upnp;if(!t?.active)return null;let n=(t.mappings??[]).find(e=>e.state===`error`&&e.error);return n?[`forwarding ${n.label} (TCP ${n.port}) failed`,n.error]:t.error&&[`port forwarding failed`,t.error]}}];function Rt(e,t,n){for(let r of Lt){if(JSON.stringify(r.concerns(e))===JSON.stringify(r.concerns(t)))continue;let i=r.failure(n);if(i)return{text:`Saved, but ${i[0]}: ${i[1]}`,error:i[1]}}return null}var zt=Symbol(`failed`);function Bt(e,t){let n=e.length?e[e.length-1].seq:-1/0,r=t;if(r.length&&r[0].seq<=n&&(r=r.filter(e=>e.seq>n)),r.length===0)return e;if(r.length>=2e3)return r.slice(r.length-jt);let i=Math.max(0,e.length+r.length-jt);return e.slice(i).concat(r)}function Vt(e={}){let t=e.transport??mt,n=e.setTimeout??((e,t)=>globalThis.setTimeout(e,t)),r=e.clearTimeout??(e=>globalThis.clearTimeout(e)),i=e.requestFrame??(globalThis.requestAnimationFrame?e=>globalThis.requestAnimationFrame(e):null),a=e.cancelFrame??(e=>globalThis.cancelAnimationFrame?.(e)),o=K(null),s=K([]),c=K(null),l=K(null),u=K(!1),d=K(!1),f=K(null),p=null,m=[],h=null,g=null,_=null,v=null;function y(){g!==null&&a(g),_!==null&&r(_),g=_=null,h!==null&&(o.value=h),h=null}function b(){v!==null&&r(v),v=null,m.length&&(s.value=Bt(s.peek(),m)),m=[]}function x(){Ie(()=>{y(),b()})}function S(){_===null&&(_=n(y,100),i&&(g=i(y)))}function C(){v===null&&(v=n(b,100))}let w=e=>{h=null,o.value=e},T=null,E=!1;function D(){return T?(E=!0,T):T=(async()=>{try{do E=!1,await O.reload().catch(()=>{});while(E&&!d.peek())}finally{T=null}})()}let O={get snap(){return o.value},set snap(e){w(e)},get logs(){return s.value},set logs(e){m=[],s.value=e},get toast(){return c.value},get connection(){return l.value},get reveal(){return f.value},get headless(){return u.value},get quit(){return d.value},FAILED:zt,async init(){await t.subscribe({status:e=>{h=e,S()},log:e=>{m.push(e),m.length>2e3&&(m=m.slice(-2e3)),C()},resync:()=>{d.peek()||D()},connection:e=>{if(d.peek())return;x();let n=o.peek(),r=t.accessOffText?t.accessOffText():_t;l.value=e&&n&&n.settings?.browser?.enabled===!1?r:e},headless:()=>{u.value=!0}}),await O.reload()},async reload(){w(await t.api.getState());let e=await t.api.getLogs();s.value=Bt(e,m),m=[]},async quitApp(){try{await t.api.quit()}catch(e){if(e!==`Could not reach TavreluneQuenvale. Make sure the app is running.`){O.notify(q(e),`err`);return}}x(),d.value=!0,l.value=null,t.close?.()},notify(e,t=`ok`){c.value={text:e,kind:t},p!==null&&r(p),p=n(()=>{p=null,c.value=null},t===`err`?Nt:Mt)},async save(e,n){let r=o.peek();if(r===null)return!1;let i=Pt(r.settings);e(i);let a;try{a=await t.api.updateSettings(i)}catch(e){return O.notify(q(e),`err`),!1}w(a);let s=Rt(r.settings,i,a);return s?(O.notify(s.text,`err`),f.value={text:s.error}):n&&O.notify(n,`ok`),!0},async run(e,t){let n;try{n=await e()}catch(e){return O.notify(q(e),`err`),zt}return t&&O.notify(t,`ok`),n}};return O}var Y=Vt();function Ht(e){let t=e(),n=K(Pt(t)),r=K(0),i=Pt(t),a=new Proxy({},{get(e,t){return r.value,i[t]},set(e,t,n){return i[t]=n,r.value++,!0},has(e,t){return t in i},ownKeys(){return r.value,Reflect.ownKeys(i)},getOwnPropertyDescriptor(e,t){let n=Reflect.getOwnPropertyDescriptor(i,t);return n&&{...n,configurable:!0}}}),o=Xe(()=>(r.value,JSON.stringify(i)!==JSON.stringify(n.value)));return{draft:a,get dirty(){return o.value},reset(){i=Pt(n.peek()),r.value++},values(){return Pt(i)},dispose:tt(()=>{let t=e(),a=JSON.stringify(t);Re(()=>{a!==JSON.stringify(n.value)&&(o.value||(i=Pt(t),r.value++),n.value=Pt(t))})})}}var X=(e,t)=>({kind:e,text:t});function Ut(e,t){return t?Math.floor(e/t*100):0}function Wt(e){let t=e.syncplay;return t.running?t.users===0?X(`ok`,`Running`):t.users===1?X(`ok`,`1 user`):X(`ok`,`${t.users} users`):t.error?X(`err`,`Error`):X(``,`Off`)}function Gt(e){let t=e.jellyfin;switch(t.phase){case`running`:return X(`ok`,`Running`);case`downloading`:return t.progress?X(`busy`,`Downloading ${Ut(t.progress.downloaded,t.progress.total)}% of ${It(t.progress.total)}`):X(`busy`,`Downloading`);case`installing`:return X(`busy`,`Installing`);case`starting`:return X(`busy`,`Starting`);case`stopping`:return X(`busy`,`Stopping`);case`error`:return X(`err`,`Error`);default:return X(``,`Off`)}}function Kt(e){let t=e.tls;switch(t.phase){case`ready`:return t.error?X(`warn`,`Renewal failed`):t.staging?X(`warn`,`Test certificate`):X(`ok`,`Certificate active`);case`issuing`:return X(`busy`,`Getting certificate`);case`incomplete`:return X(`warn`,`Needs setup`);case`error`:return X(`err`,`Error`);default:return X(``,`Off`)}}function qt(e){let t=e.upnp;return t.active?t.error||t.mappings.some(e=>e.state===`error`)?X(`err`,`Not forwarded`):t.doubleNat?X(`warn`,`Double NAT`):X(`ok`,`Forwarded`):X(``,`Off`)}function Jt(e){let t=e.update;if(t.store)return X(``,`Microsoft Store`);if(!t.supported)return X(``,`Development build`);switch(t.phase){case`checking`:return X(`busy`,`Checking`);case`downloading`:return t.total?X(`busy`,`Downloading ${Ut(t.downloaded,t.total)}%`):X(`busy`,`Downloading`);case`ready`:return X(`warn`,`Update ${t.version??``} ready`);case`installing`:return X(`busy`,`Installing`);case`upToDate`:return X(`ok`,`Up to date`);case`error`:return X(`err`,`Update failed`);default:return X(``,`Not checked yet`)}}function Yt(e){return e.settings.tls.enabled?Kt(e):qt(e)}var Xt=`dashboard`;function Zt(e){return[{id:`dashboard`,label:`Dashboard`,pill:null},{id:`syncplay`,label:`Syncplay`,pill:e?Wt(e):null},{id:`jellyfin`,label:`Jellyfin`,pill:e?Gt(e):null},{id:`network`,label:`Network`,pill:e?Yt(e):null},{id:`logs`,label:`Logs`,pill:null}]}function Qt(e){if(!e.pill||!e.pill.kind)return;let t=e.pill.text;return`${e.label}, ${t.charAt(0).toLowerCase()}${t.slice(1)}`}var $t=`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#1B2A41"/><stop offset="1" stop-color="#0E1116"/></linearGradient></defs><rect x="61.44" y="61.44" width="901.12" height="901.12" rx="198.25" fill="url(#g)" stroke="#FFFFFF" stroke-opacity="0.11" stroke-width="8"/><g transform="translate(512 512) scale(12.3259) translate(-54 -54)"><polygon points="30,28 30,80 70,54" fill="#3DA5F4"/><polygon points="46,34 46,74 78,54" fill="#FFFFFF" fill-opacity="0.8"/></g><rect x="616" y="628" width="300" height="290" rx="52" fill="#0E1116" stroke="#3DA5F4" stroke-width="10"/>`+[672,745,818].map(e=>`<rect x="656" y="${e}" width="220" height="56" rx="14" fill="#E8ECF2"/><circle cx="838" cy="${e+28}" r="12" fill="#4CC38A"/><rect x="680" y="${e+20}" width="96" height="16" rx="8" fill="#212733"/>`).join(``)+`</svg>`,en=`data:image/svg+xml,`+encodeURIComponent($t);function Z({pill:e,title:t,about:n}){let r=e.kind?`pill ${e.kind}`:`pill`;return n?I`<span class=${r} title=${t}><span class="vh">${n}, </span><span>${e.text}</span></span>`:I`<span class=${r} title=${t}>${e.text}</span>`}function Q({label:e,hint:t=``,checked:n,disabled:r=!1,onchange:i}){let a=we(),o=H(null),s=H(n);return s.current=n,I`<label class=${r?`toggle disabled`:`toggle`}>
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
            <button class="small" onClick=${()=>Y.run(()=>kt(t),`Copied`)}>Copy</button>
            ${n?I`<button class="small" onClick=${()=>J.openUrl(t).catch(()=>{})}>Open</button>`:null}
          </span>
        </div>`:I`<span class="muted">–</span>`}
  </div>`}function tn({value:e,onValue:t,min:n,max:r}){let i=H(null);return Se(()=>{let t=i.current;t&&(t.value===``?null:Number(t.value))!==e&&(t.value=e??``)}),I`<input ref=${i} type="number" min=${n} max=${r} onInput=${e=>{let n=e.currentTarget.value;t(n===``?null:Number(n))}} />`}function nn(e){let[t]=V(()=>Ht(e));return xe(()=>()=>t.dispose(),[]),t}function rn(){let[e,t]=V(null);return[async e=>{let n=await Y.run(()=>J.openFolder(e));n!==Y.FAILED&&Y.headless&&typeof n==`string`&&t(n)},e?I`<p class="small muted selectable folder">Folder: <code>${e}</code></p>`:null]}var an=`https://github.com/tavrelune/quenvale`,on=[`checking`,`downloading`,`installing`],sn={desktop:{sub:`Closing the window keeps the servers running in the tray.`,autostart:`Starts minimized to the tray`},headless:{sub:`Runs without a window or tray icon. The servers keep running until you choose Quit.`,autostart:`Starts TavreluneQuenvale when you log in to a desktop on this computer, not when it boots`}};function cn({snap:e,go:t}){let[n,r]=V(!1);xe(()=>{J.getAutostart().then(e=>r(e===!0),()=>{})},[]);let[i,a]=rn(),o=Y.headless?sn.headless:sn.desktop,s=e.settings,{syncplay:c,jellyfin:l,tls:u,upnp:d,addresses:f,update:p}=e,m=l.phase===`running`&&l.wizardCompleted===!1,h=on.includes(p.phase),g=!p.store&&p.supported;return I`<div class="stack dashboard">
    <header>
      <h1>Dashboard</h1>
      <p class="muted">Host a Syncplay server and a Jellyfin server for Calverine and other Syncplay clients.</p>
    </header>
    <div class="grid2">
      <section class="card">
        <div class="spread"><h2>Syncplay</h2><${Z} pill=${Wt(e)} about="Syncplay" /></div>
        <p class="sub">Keeps everyone's playback in sync.</p>
        <${Q}
          label="Syncplay server"
          hint=${`Port ${s.syncplay.port}`}
          checked=${s.syncplay.enabled}
          onchange=${e=>Y.save(t=>t.syncplay.enabled=e)}
        />
        ${c.error?I`<div class="notice err" role="alert">${c.error}</div>`:null}
        ${s.syncplay.enabled?I`<${$} label="On your network" value=${f.syncplayLan} />
              <${$} label="Over the internet" value=${f.syncplayPublic} />`:null}
        <div class="buttons"><button onClick=${()=>t(`syncplay`)}>Syncplay settings</button></div>
      </section>

      <section class="card">
        <div class="spread"><h2>Jellyfin</h2><${Z} pill=${Gt(e)} about="Jellyfin" /></div>
        <p class="sub">Your media library, streamed to Calverine.</p>
        <${Q}
          label="Jellyfin server"
          hint=${l.installedVersion?`Version ${l.installedVersion}`:`Downloads Jellyfin ${l.pinnedVersion} when switched on`}
          checked=${s.jellyfin.enabled}
          onchange=${e=>Y.save(t=>t.jellyfin.enabled=e)}
        />
        ${l.phase===`error`&&l.error?I`<div class="notice err" role="alert">${l.error}</div>`:null}
        ${m?I`<div class="notice warn" role="status">Jellyfin is running but not set up yet.</div>`:null}
        ${s.jellyfin.enabled?I`<${$} label="This PC" value=${f.jellyfinLocal} link />
              <${$} label="Over the internet" value=${f.jellyfinPublic} />`:null}
        <div class="buttons">
          ${m?I`<button class="primary" onClick=${()=>t(`jellyfin`)}>Set up Jellyfin</button>`:I`<button onClick=${()=>t(`jellyfin`)}>Jellyfin settings</button>`}
        </div>
      </section>

      <section class="card">
        <h2>Internet access</h2>
        <p class="sub">Let friends outside your home network connect.</p>
        <div class="facts">
          <span>Encryption (DuckDNS)</span><span><${Z} pill=${Kt(e)} /></span>
          ${u.host?I`<span>Domain</span><span><code>${u.host}</code></span>
                <span>Certificate expires</span><span>${Ft(u.notAfter)}</span>`:null}
          <span>Port forwarding (UPnP)</span><span><${Z} pill=${qt(e)} /></span>
          ${d.externalIp?I`<span>Public IP</span><span><code>${d.externalIp}</code></span>`:null}
        </div>
        <div class="buttons"><button onClick=${()=>t(`network`)}>Network settings</button></div>
      </section>

      <section class="card">
        <h2>App</h2>
        <p class="sub">${o.sub}</p>
        <${Q} label="Start with system" hint=${o.autostart} checked=${n} onchange=${async e=>{let t=await Y.run(()=>J.setAutostart(e));t!==zt&&r(t===!0)}} />
        <${Q}
          label="Browser access"
          hint=${Tt?`Open this control panel in a web browser on this PC`:`Turning this off disconnects this browser tab`}
          checked=${s.browser.enabled}
          onchange=${e=>Y.save(t=>t.browser.enabled=e)}
        />
        <div class="spread version"><span>Version ${e.version}</span><${Z} pill=${Jt(e)} about="Updates" /></div>
        ${p.error?I`<div class="notice err" role="alert">${p.error}</div>`:null}
        ${p.store?I`<p class="sub">Updates come from the Microsoft Store.</p>`:null}
        ${g?I`<${Q}
                label="Automatic updates"
                hint=${p.unattended?`Checks GitHub every few hours and installs new versions when nobody is using Syncplay`:`Checks GitHub every few hours and downloads new versions. This copy was installed with an .msi or .deb package, which asks for administrator permission, so installing waits for you`}
                checked=${s.updates.auto}
                onchange=${e=>Y.save(t=>t.updates.auto=e)}
              />
              <div class="buttons">
                ${p.phase===`ready`?I`<button class="primary" onClick=${()=>Y.run(()=>J.installUpdate())}>
                      ${`Install ${p.version??``} and restart`}
                    </button>`:I`<button disabled=${h} onClick=${()=>Y.run(()=>J.checkForUpdate())}>Check for updates</button>`}
              </div>`:null}
        <div class="buttons">
          <button onClick=${()=>i(`data`)}>Open data folder</button>
          ${Tt&&s.browser.enabled?I`<button onClick=${()=>Y.run(()=>J.openInBrowser())}>Open in browser</button>`:null}
          <button onClick=${()=>J.openUrl(an).catch(()=>{})}>Project page</button>
        </div>
        ${a}
      </section>
    </div>
  </div>`}function ln(){let{enabled:e,upnp:t,...n}=Y.snap.settings.syncplay;return n}function un({snap:e}){let t=nn(ln),n=t.draft,[r,i]=V(!1),[a,o]=V(!1),s=e.settings.syncplay,c=e.syncplay,l=async()=>{o(!0);let e=t.values();await Y.save(t=>Object.assign(t.syncplay,e),`Syncplay settings saved`),o(!1)},u=t.dirty&&!a,d=c.tls?I`Encrypted connections are available with the certificate for <code>${e.tls.host}</code>. Connect with that name so clients can verify it.`:`Connections are unencrypted. Set up DuckDNS on the Network page to enable TLS.`,f;return f=c.running?c.rooms.length===0?I`<p class="muted">Nobody is connected.</p>`:I`<ul class="rooms">
      ${c.rooms.map(e=>I`<li key=${e.name}>
          <div class="spread"><b class="selectable">${e.name}</b><span class="pill">${e.paused?`Paused`:`Playing`}</span></div>
          <div class="muted selectable">${e.users.join(`, `)}</div>
        </li>`)}
    </ul>`:I`<p class="muted">The server is off.</p>`,I`<div class="stack syncplay">
    <div class="spread"><h1>Syncplay</h1><${Z} pill=${Wt(e)} about="Syncplay" /></div>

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
          <${tn} value=${n.port} min="1024" max="65535" onValue=${e=>n.port=e} />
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
          <${tn} value=${n.maxChatMessageLength} min="1" onValue=${e=>n.maxChatMessageLength=e} />
        </label>
        <label class="field">Max username length
          <${tn} value=${n.maxUsernameLength} min="1" onValue=${e=>n.maxUsernameLength=e} />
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
  </div>`}var dn=`repo.jellyfin.org`,fn=[[`movies`,`Movies`],[`tvshows`,`Shows`],[`music`,`Music`],[`homevideos`,`Home videos & photos`],[`mixed`,`Mixed movies & shows`]];function pn(e){let t=fn.find(([t])=>t===e);return t?t[1]:`Mixed`}function mn(){let e=Y.snap.settings.jellyfin;return{httpPort:e.httpPort,httpsPort:e.httpsPort}}var hn=()=>{};function gn({snap:e}){let t=e.settings.jellyfin,n=e.jellyfin,r=n.phase===`running`,i=r&&n.wizardCompleted===!1,a=r&&n.wizardCompleted===!0&&!e.jellyfinSignedIn,o=r&&e.jellyfinSignedIn,[s,c]=V(`TavreluneQuenvale`),[l,u]=V(``),[d,f]=V(``),[p,m]=V(``),[h,g]=V(``),[_,v]=V(``),[y,b]=V(null),[x,S]=V(!1),[C,w]=V(null),[T,E]=V(null),[D,O]=V(``),[k,ee]=V(``),[te,ne]=V(`movies`),[A,re]=V(null),[j,ie]=V(!1),[ae,M]=V(null),oe=H(null),N=H(null);xe(()=>N.current?.focus(),[ae?.library]);let[se,ce]=rn(),P=nn(mn),F=async()=>{E(null);try{w(await J.jellyfinLibraries())}catch(e){E(q(e))}},le=C===null;xe(()=>{o&&le&&F()},[o,le]);let ue=async e=>{if(e.preventDefault(),b(null),d!==p)b(`The passwords don't match`);else{S(!0);try{Y.snap=await J.jellyfinSetup(s,l,d),m(``),f(``),Y.notify(`Jellyfin is set up`),await F()}catch(e){b(q(e))}S(!1)}},de=async e=>{e.preventDefault(),b(null),S(!0);try{Y.snap=await J.jellyfinLogin(h,_),v(``),await F()}catch(e){b(q(e))}S(!1)},L=()=>J.pickFolder().catch(()=>null),fe=async()=>{if(Y.headless){ie(!0),oe.current?.focus();return}let e=await L();e!=null&&ee(e)},pe=async()=>{let e=D;await Y.run(()=>J.jellyfinAddLibrary(e,te,k),`Added ${e}`)!==zt&&(O(``),ee(``),await F())},me=async e=>{if(Y.headless){M({library:e.name,path:``});return}let t=await L();t!=null&&(await Y.run(()=>J.jellyfinAddPath(e.name,t),`Folder added`),await F())},he=async e=>{e.preventDefault();let{library:t,path:n}=ae;await Y.run(()=>J.jellyfinAddPath(t,n),`Folder added`)!==zt&&(M(null),await F())},ge=async(e,t)=>{await Y.run(()=>J.jellyfinRemovePath(e.name,t),`Folder removed`),await F()},R=async e=>{re(null),await Y.run(()=>J.jellyfinRemoveLibrary(e.name),`Removed ${e.name}`),await F()},_e=()=>J.jellyfinLogout().then(e=>{Y.snap=e},hn),ve=()=>{let e=P.values();return Y.save(t=>Object.assign(t.jellyfin,e),`Ports saved`)},z=n.progress&&(n.phase===`downloading`||n.phase===`installing`)?n.progress:null,ye=z&&z.total?z.downloaded/z.total*100:0,B=null;if(i)B=I`<section class="card setup">
      <h2>Set up Jellyfin</h2>
      <p class="sub">Create the administrator account. You use it to sign in to Jellyfin from Calverine.</p>
      <form onSubmit=${ue}>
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
    </section>`;else if(a)B=I`<section class="card">
      <h2>Sign in</h2>
      <p class="sub">Sign in with a Jellyfin administrator account to manage libraries from here.</p>
      <form onSubmit=${de}>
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
              <span class="row"><b>${e.name}</b><span class="pill">${pn(e.collectionType)}</span></span>
              <span class="row">
                <button class="small" onClick=${()=>me(e)}>Add folder</button>
                ${A===e.name?I`<button class="small danger" onClick=${()=>R(e)}>Really remove?</button>
                      <button class="small" onClick=${()=>re(null)}>Cancel</button>`:I`<button class="small danger" onClick=${()=>re(e.name)}>Remove</button>`}
              </span>
            </div>
            ${(e.locations??[]).map(t=>I`<div key=${t} class="loc spread">
                <code>${t}</code>
                <button
                  class="small"
                  disabled=${e.locations.length<2}
                  title=${e.locations.length<2?`A library needs at least one folder`:void 0}
                  onClick=${()=>ge(e,t)}
                >Remove folder</button>
              </div>`)}
            ${ae?.library===e.name?I`<form class="row typed" onSubmit=${he}>
                  <input
                    class="grow"
                    type="text"
                    aria-label=${`Folder to add to ${e.name}`}
                    placeholder="Full path of a folder on the computer running TavreluneQuenvale"
                    value=${ae.path}
                    ref=${N}
                    onInput=${t=>M({library:e.name,path:t.currentTarget.value})}
                  />
                  <button class="small primary" type="submit" disabled=${!ae.path.trim()}>Add</button>
                  <button class="small" type="button" onClick=${()=>M(null)}>Cancel</button>
                </form>`:null}
          </li>`)}
      </ul>`,B=I`<section class="card">
      <div class="spread">
        <div>
          <h2>Libraries</h2>
          <p class="sub">Signed in as <b>${t.adminUser}</b>${n.serverName?` on ${n.serverName}`:``}.</p>
        </div>
        <span class="row">
          <button class="small" onClick=${()=>Y.run(()=>J.jellyfinRescan(),`Scanning libraries`)}>Scan all</button>
          <button class="small" onClick=${_e}>Sign out</button>
        </span>
      </div>
      ${T?I`<div class="notice err" role="alert">${T}</div>`:null}
      ${e}
      <h3>Add a library</h3>
      <div class="fields">
        <label class="field">Name
          <input type="text" placeholder="Movies" value=${D} onInput=${e=>O(e.currentTarget.value)} />
        </label>
        <label class="field">Content
          <select value=${te} onChange=${e=>ne(e.currentTarget.value)}>
            ${fn.map(([e,t])=>I`<option value=${e}>${t}</option>`)}
          </select>
        </label>
        <label class="field">Folder
          <span class="row">
            <input
              class="grow"
              type="text"
              ref=${oe}
              placeholder=${Y.headless?`Type the full path`:`Choose a folder`}
              value=${k}
              onInput=${e=>ee(e.currentTarget.value)}
            />
            <button type="button" class="small" onClick=${fe}>Browse</button>
          </span>
          ${j?I`<span class="small muted">There is no folder dialog here: type the full path of a folder on the computer running TavreluneQuenvale.</span>`:null}
        </label>
      </div>
      <div class="row buttons">
        <button class="primary" disabled=${!(D.trim()&&k.trim())} onClick=${pe}>Add library</button>
      </div>
    </section>`}let be;return be=n.https?I`HTTPS is on with the certificate for <code>${e.tls.host}</code>.`:e.settings.tls.enabled?`HTTPS turns on once the DuckDNS certificate is ready.`:`Set up DuckDNS on the Network page to serve Jellyfin over HTTPS.`,I`<div class="stack jellyfin">
    <div class="spread"><h1>Jellyfin</h1><${Z} pill=${Gt(e)} about="Jellyfin" /></div>

    <section class="card">
      <${Q}
        label="Jellyfin server"
        hint=${n.installedVersion?`Jellyfin ${n.installedVersion}`:`Switching on downloads Jellyfin ${n.pinnedVersion} (about 150–250 MB) from ${dn}`}
        checked=${t.enabled}
        onchange=${e=>Y.save(t=>t.jellyfin.enabled=e)}
      />
      ${z?I`<div class="progress" role="progressbar" aria-label="Download progress">
              <div class="fill" style=${{width:`${ye}%`}}></div>
            </div>
            <p class="small muted">
              ${n.phase===`installing`?`Unpacking…`:`${It(z.downloaded)} of ${It(z.total)}`}
            </p>`:null}
      ${n.phase===`error`&&n.error?I`<div class="notice err row spread" role="alert">
            <span>${n.error}</span>
            <button class="small" onClick=${()=>J.jellyfinRetry().catch(hn)}>Retry now</button>
          </div>`:null}
      ${t.enabled?I`<div class="addrs">
              <${$} label="This PC" value=${e.addresses.jellyfinLocal} link />
              <${$} label="On your network" value=${e.addresses.jellyfinLan} />
              <${$} label="Over the internet" value=${e.addresses.jellyfinPublic} />
            </div>
            <p class="small muted">${be}</p>
            <div class="row">
              <button class="small" onClick=${()=>se(`jellyfin-logs`)}>Jellyfin log folder</button>
            </div>
            ${ce}`:null}
    </section>

    ${B}

    <section class="card">
      <h2>Ports</h2>
      <p class="sub">Changing a port restarts Jellyfin.</p>
      <div class="fields">
        <label class="field">HTTP port
          <${tn} value=${P.draft.httpPort} min="1024" max="65535" onValue=${e=>P.draft.httpPort=e} />
        </label>
        <label class="field">HTTPS port
          <${tn} value=${P.draft.httpsPort} min="1024" max="65535" onValue=${e=>P.draft.httpsPort=e} />
        </label>
      </div>
      <div class="row buttons">
        <button class="primary" disabled=${!P.dirty} onClick=${ve}>Save</button>
        <button disabled=${!P.dirty} onClick=${()=>P.reset()}>Revert</button>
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
  </div>`}var _n=`https://www.duckdns.org/`,vn={ok:{kind:`ok`,text:`Forwarded`},manual:{kind:`ok`,text:`Already forwarded`},error:{kind:`err`,text:`Failed`}};function yn(e){return vn[e]??{kind:``,text:``}}var bn=e=>e?I`<code>${e}</code>`:`unknown`;function xn(){let e=Y.snap.settings.tls;return{duckdnsDomain:e.duckdnsDomain,email:e.email}}function Sn({snap:e}){let t=nn(xn),[n,r]=V(``),[i,a]=V(!1),o=e.settings,{tls:s,upnp:c,addresses:l}=e,u=()=>{let e=t.values();return Y.save(t=>Object.assign(t.tls,e),`Saved`)},d=async()=>{let e=await Y.run(()=>J.setDuckdnsToken(n),`DuckDNS token saved`);e!==zt&&(Y.snap=e,r(``))},f=async()=>{let e=await Y.run(()=>J.setDuckdnsToken(null),`DuckDNS token removed`);e!==zt&&(Y.snap=e)},p=e=>{e.preventDefault(),J.openUrl(_n).catch(()=>{})},m=s.phase===`off`?null:I`<div class="kv">
            ${s.host?I`<span>Domain</span><span><code>${s.host}</code></span>`:null}
            ${s.notAfter?I`<span>Expires</span><span>${Ft(s.notAfter)}</span>
                  <span>Renews</span><span>${Ft(s.renewAt)}</span>`:null}
            ${s.duckdnsIp?I`<span>DuckDNS points to</span><span><code>${s.duckdnsIp}</code></span>`:null}
          </div>
          ${s.error?I`<div class=${s.phase===`ready`?`notice warn`:`notice err`} role=${s.phase===`ready`?`status`:`alert`}>${s.error}</div>`:null}
          ${s.phase===`ready`||s.phase===`error`?I`<div class="row buttons">
                <button onClick=${()=>Y.run(()=>J.renewCertificate(),`Requesting a new certificate`)}>Renew now</button>
              </div>`:null}`,h=c.active?I`<div class="kv">
          ${c.localIp?I`<span>This PC</span><span><code>${c.localIp}</code></span>`:null}
          ${c.externalIp?I`<span>Public IP</span><span><code>${c.externalIp}</code></span>`:null}
        </div>
        ${c.error?I`<div class="notice err" role="alert">${c.error}</div>`:null}
        ${c.doubleNat?I`<div class="notice warn" role="status">
              Your router's internet address is private (double NAT or carrier-grade NAT). Forwards on this router may not be reachable from the internet.
            </div>`:null}
        ${c.mappings.length?I`<ul class="maps">
              ${c.mappings.map(e=>{let t=yn(e.state);return I`<li key=${e.port}>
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
      <div class="spread"><h2>DuckDNS and HTTPS</h2><${Z} pill=${Kt(e)} about="Certificate" /></div>
      <p class="sub">
        A free <a href=${_n} onClick=${p}>DuckDNS</a> name that follows your home IP, with a Let's Encrypt certificate for encrypted Syncplay (TLS) and Jellyfin (HTTPS).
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
      <div class="spread"><h2>Port forwarding (UPnP)</h2><${Z} pill=${qt(e)} about="Port forwarding" /></div>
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
        <span>This PC on your network</span><span>${bn(l.lanIp)}</span>
        <span>Public name</span><span>${bn(l.publicHost)}</span>
      </div>
    </section>
  </div>`}var Cn=class{constructor(e=()=>20){this.estimate=e,this.clear()}clear(){this.items=[],this.heights=[],this.measured=[],this.tops=[0],this.clean=1,this.head=0}get length(){return this.items.length-this.head}entry(e){return this.items[this.head+e]}push(e){this.items.push(e),this.heights.push(this.estimate(e)),this.measured.push(!1)}dropFront(e){let t=this.top(e);return this.head+=e,this.head>256&&this.head*2>this.items.length&&(this.settle(this.items.length),this.items=this.items.slice(this.head),this.heights=this.heights.slice(this.head),this.measured=this.measured.slice(this.head),this.tops=this.tops.slice(this.head),this.clean=this.tops.length,this.head=0),t}settle(e){for(;this.clean<=e;this.clean++)this.tops[this.clean]=this.tops[this.clean-1]+this.heights[this.clean-1]}top(e){return this.settle(this.head+e),this.tops[this.head+e]-this.tops[this.head]}get height(){return this.top(this.length)}isMeasured(e){return this.measured[this.head+e]}setHeight(e,t){let n=this.head+e;return this.measured[n]=!0,this.heights[n]!==t&&(this.heights[n]=t,this.clean=Math.min(this.clean,n+1),!0)}forgetHeights(){for(let e=this.head;e<this.items.length;e++)this.heights[e]=this.estimate(this.items[e]),this.measured[e]=!1;this.clean=Math.min(this.clean,this.head+1)}indexAt(e){let t=0,n=this.length-1;if(n<0)return 0;for(this.settle(this.items.length);t<n;){let r=t+n+1>>1;this.top(r)<=e?t=r:n=r-1}return t}lowerBound(e){let t=0,n=this.length;for(;t<n;){let r=t+n>>1;this.entry(r).seq<e?t=r+1:n=r}return t}range(e,t,n=8){if(this.length===0)return{from:0,to:0};let r=this.indexAt(e),i=Math.max(r,this.indexAt(e+t-.5));return{from:Math.max(0,r-n),to:Math.min(this.length,i+1+n)}}anchorAt(e){if(this.length===0)return null;let t=this.indexAt(e);return{seq:this.entry(t).seq,offset:e-this.top(t)}}placeOf(e){let t=this.lowerBound(e.seq);return t>=this.length?this.height:this.top(t)+(this.entry(t).seq===e.seq?e.offset:0)}};function wn(e,t,n,r){let i=Math.max(0,r.rowsTop+e.height+r.padBottom-r.view),a=n;return t===`bottom`?a=i:t&&(a=r.rowsTop+e.placeOf(t)),Math.min(i,Math.max(0,a))}function Tn(e,t,n,r,i){let a=t.last,o=-1;if(a&&t.key===i){let e=0,t=n.length-1;for(;e<=t;){let r=e+t>>1;n[r].seq<a.seq?e=r+1:t=r-1}n[e]===a&&(o=e)}if(t.key=i,t.last=n.length?n[n.length-1]:null,o<0){e.clear();for(let t of n)r(t)&&e.push(t);return{rebuilt:!0}}let s=n.length?n[0].seq:1/0,c=0;for(;c<e.length&&e.entry(c).seq<s;)c++;c&&e.dropFront(c);for(let t=o+1;t<n.length;t++)r(n[t])&&e.push(n[t]);return{rebuilt:!1}}var En=class{constructor({box:e,rows:t,empty:n,build:r}){Object.assign(this,{box:e,rows:t,empty:n,build:r}),this.layout=new Cn(e=>this.estimate(e)),this.memory={key:null,last:null},this.drawn=[],this.font=null,this.width=-1,this.padBottom=parseFloat(getComputedStyle(e).paddingBottom)||0,this.onScroll=()=>this.draw(this.anchor()),e.addEventListener(`scroll`,this.onScroll,{passive:!0}),this.resizer=new ResizeObserver(()=>this.resized()),this.resizer.observe(e)}dispose(){this.box.removeEventListener(`scroll`,this.onScroll),this.resizer.disconnect()}update(e,t,n,r){let i=r?`bottom`:this.anchor();Tn(this.layout,this.memory,e,t,n),this.empty.hidden=this.layout.length>0,this.draw(i)}anchor(){return this.layout.anchorAt(this.box.scrollTop-this.rows.offsetTop)}resized(){let e=this.rows.clientWidth;if(e===this.width||e===0)return;let t=this.metrics(),n=this.box.scrollTop>=wn(this.layout,`bottom`,0,t)-1?`bottom`:this.anchor();this.width=e,this.font=this.measureFont(e),this.layout.forgetHeights(),this.draw(n)}measureFont(e){let t=this.build({seq:-1,time:0,level:`info`,target:``,message:``}),n=t.lastChild;n.textContent=`x`.repeat(32),n.style.whiteSpace=`pre`,this.rows.append(t);let r=t.getBoundingClientRect().height||20,i=n.getBoundingClientRect().width/32||8;return t.remove(),{lineHeight:r,cols:Math.max(8,Math.floor(e/i))}}estimate(e){if(!this.font)return 20;let{lineHeight:t,cols:n}=this.font,r=0,i=16+String(e.target).length;for(let t of String(e.message).split(`
`))r+=Math.max(1,Math.ceil((i+t.length)/n)),i=0;return r*t}metrics(){return{rowsTop:this.rows.offsetTop,view:this.box.clientHeight,padBottom:this.padBottom}}draw(e){let t=this.metrics();for(let n=0;n<4;n++){let n=wn(this.layout,e,this.box.scrollTop,t),{from:r,to:i}=this.layout.range(n-t.rowsTop,t.view);if(this.place(r,i),Math.abs(this.box.scrollTop-n)>=1&&(this.box.scrollTop=n),!this.measure(r))break}}place(e,t){let n=this.layout,r=[];for(let i=e;i<t;i++)r.push(n.entry(i));let i=new Set(r),a=[];for(let e of this.drawn)i.has(e.entry)?a.push(e):e.node.remove();let o=[],s=0;for(let e of r){if(s<a.length&&a[s].entry===e){o.push(a[s++]);continue}let t=this.build(e);this.rows.insertBefore(t,s<a.length?a[s].node:null),o.push({entry:e,node:t})}this.drawn=o;let c=`${n.top(e)}px`,l=`${n.height-n.top(t)}px`;this.rows.style.paddingTop!==c&&(this.rows.style.paddingTop=c),this.rows.style.paddingBottom!==l&&(this.rows.style.paddingBottom=l)}measure(e){let t=!1;return this.drawn.forEach((n,r)=>{if(this.layout.isMeasured(e+r))return;let i=n.node.getBoundingClientRect().height;i>0&&(t=this.layout.setHeight(e+r,i)||t)}),t}},Dn={error:0,warn:1,info:2,debug:3,trace:4};function On(e,t){let n=Dn[e],r=t.trim().toLowerCase();return e=>{let t=Dn[e.level];return t===void 0||t>n?!1:!r||String(e.message).toLowerCase().includes(r)||String(e.target).toLowerCase().includes(r)}}function kn(e,t,n){return e.filter(On(t,n))}function An(e){return e.map(e=>`${new Date(e.time).toISOString()} ${String(e.level).toUpperCase()} ${e.target}: ${e.message}`).join(`
`)}var jn=null,Mn=null,Nn=``,Pn=e=>{let t=Math.floor(e/1e3);return t!==Mn&&(jn??(jn=new Intl.DateTimeFormat(void 0,{hour:`2-digit`,minute:`2-digit`,second:`2-digit`,hourCycle:`h23`})),Mn=t,Nn=jn.format(new Date(e))),Nn},Fn=/[\u0000-\u0009\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g;function In(e){return`\\u{`+e.codePointAt(0).toString(16).padStart(2,`0`)+`}`}function Ln(e,t,n){let r=0;for(let i of n.matchAll(Fn)){i.index>r&&t.append(n.slice(r,i.index));let a=e.createElement(`span`);a.className=`esc`,a.textContent=In(i[0]),t.append(a),r=i.index+i[0].length}r<n.length&&t.append(n.slice(r))}function Rn(e,t){let n=e.createElement(`div`);n.className=`line `+t.level;let r=(t,r)=>{let i=e.createElement(`span`);i.className=t,Ln(e,i,String(r)),n.append(i)};return r(`time`,Pn(t.time)),n.append(` `),r(`lvl`,String(t.level).toUpperCase()),n.append(` `),r(`target`,t.target),n.append(` `),r(`msg`,t.message),n}function zn(){let[e,t]=V(`info`),[n,r]=V(``),[i,a]=V(!0),o=H(null),s=H(null),c=H(null),l=H(null);Se(()=>{let e=o.current.ownerDocument;return l.current=new En({box:o.current,rows:s.current,empty:c.current,build:t=>Rn(e,t)}),()=>l.current.dispose()},[]);let u=Y.logs;return Se(()=>{l.current.update(u,On(e,n),`${e}
${n}`,i)},[u,e,n,i]),I`<div class="logs">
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
        <button class="small" onClick=${()=>Y.run(()=>kt(An(kn(Y.logs,e,n))),`Copied`)}>Copy</button>
        <button class="small" onClick=${()=>J.clearLogs().then(()=>{Y.logs=[]},()=>{})}>Clear</button>
      </div>
    </div>
    <div class="logbox mono selectable" ref=${o}>
      <p class="muted" ref=${c}>No log lines.</p>
      <div class="rows" ref=${s}></div>
    </div>
  </div>`}function Bn({page:e,snap:t,go:n}){switch(e){case`dashboard`:return I`<${cn} snap=${t} go=${n} />`;case`syncplay`:return I`<${un} snap=${t} />`;case`jellyfin`:return I`<${gn} snap=${t} />`;case`network`:return I`<${Sn} snap=${t} />`;default:return I`<${zn} />`}}function Vn(){let[e,t]=V(Xt),[n,r]=V(null),i=H(null);xe(()=>{Y.init().catch(e=>r(q(e)))},[]),Se(()=>{i.current&&(i.current.scrollTop=0)},[e]);let a=Y.reveal;Se(()=>{a&&i.current&&[...i.current.querySelectorAll(`.notice, .err-line`)].find(e=>e.textContent.includes(a.text))?.scrollIntoView({block:`nearest`})},[a]);let o=Y.quit,s=o?null:Y.snap,c=Y.connection,l=Y.toast,u;return u=o?I`<div class="notice warn" role="status">${yt}</div>`:n===null?s?I`<${Bn} key=${e} page=${e} snap=${s} go=${t} />`:I`<p class="muted">Loading…</p>`:I`<div class="notice err" role="alert">Could not load the app state: ${n}</div>`,I`<div class="shell">
    <aside>
      <div class="brand">
        <img src=${en} width="40" height="40" alt="" />
        <div class="title">Tavrelune<span>Quenvale</span></div>
      </div>
      <nav>
        ${Zt(s).map(n=>I`<button
            key=${n.id}
            class=${n.id===e?`active`:void 0}
            aria-current=${n.id===e?`page`:void 0}
            aria-label=${Qt(n)}
            onClick=${()=>t(n.id)}
          >
            <span>${n.label}</span>
            ${n.pill&&n.pill.kind?I`<span class=${`dot `+n.pill.kind} title=${n.pill.text}></span>`:null}
          </button>`)}
      </nav>
      <div class="foot">
        ${s?I`<span class="muted">v${s.version}</span>`:null}
        ${o?null:I`<button class="small" onClick=${()=>Y.quitApp()}>Quit</button>`}
      </div>
    </aside>
    <main ref=${i}>
      ${c&&n===null?I`<div class="notice warn" role="status">${c}</div>`:null}
      ${u}
    </main>
    ${l?I`<div role=${l.kind===`err`?`alert`:`status`} class=${`toast `+l.kind}>${l.text}</div>`:null}
  </div>`}P(I`<${Vn} />`,document.getElementById(`app`));